// The encoding of the program's output for the client, over byte spans only: no read,
// write or record of its own, so the relay loop keeps the I/O and the fuzz targets and
// tests can drive the encoding directly.
#include <algorithm>
#include <cstring>

#include "common/channel.h"
#include "common/codes.h"
#include "common/common.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"

namespace korvind {

std::size_t plain_run_length(std::span<const std::uint8_t> run, bool binary) {
    const std::uint8_t *bytes = run.data();
    std::size_t n = run.size();
    if (const void *iac = std::memchr(bytes, IAC, n))
        n = static_cast<std::size_t>(static_cast<const std::uint8_t *>(iac) - bytes);
    if (!binary)
        if (const void *cr = std::memchr(bytes, '\r', n))
            n = static_cast<std::size_t>(static_cast<const std::uint8_t *>(cr) - bytes);
    return n;
}

OutputEncoding encode_program_output(std::span<const std::uint8_t> input,
                                     std::span<std::uint8_t> output, bool binary) {
    const std::uint8_t *in = input.data();
    const std::size_t length = input.size();
    std::uint8_t *out = output.data();
    const std::size_t room = output.size();
    OutputEncoding e;
    std::size_t i = 0;
    std::size_t n = 0;
    // A byte is taken only while two bytes of room remain: an escaped IAC and a CR with
    // its follower take two.
    while (i < length && room - n >= 2) {
        const std::size_t run =
            plain_run_length(input.subspan(i, std::min(length - i, room - n - 1)), binary);
        std::memcpy(out + n, in + i, run);
        n += run;
        i += run;
        if (i == length || room - n < 2) break;

        const std::uint8_t c = in[i++];
        if (c == IAC) out[n++] = IAC;
        out[n++] = c;
        if (c == '\r' && !binary) {
            if (i == length) {
                e.cr_needs_follower = true;  // its room is kept
                break;
            }
            if (in[i] == '\n') {
                out[n++] = '\n';
                ++i;
            } else {
                out[n++] = '\0';
            }
        }
    }
    e.taken = i;
    e.queued = n;
    return e;
}

OutputEncoding follow_cr(std::span<const std::uint8_t> in, std::uint8_t &out) {
    OutputEncoding e;
    e.queued = 1;
    if (!in.empty() && in[0] == '\n') {
        out = '\n';
        e.taken = 1;
    } else {
        out = '\0';
    }
    return e;
}

}  // namespace korvind
