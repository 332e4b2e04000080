// Fuzz target of the codec's encoding of the program's output, driven directly: the
// input is a flag byte (bit 0: BINARY on our side) and a sequence of reads of the pty,
// each a length byte, a room byte (what the client's queue can take in one step, at least
// 2) and its bytes. The steps run as the relay loop runs them: encode while the read has
// bytes, and when a CR ends a read, the next read decides its follower. The bytes given
// must be exactly a reference encoding of the same reads, and no step may pass its room.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/codes.h"
#include "connection.h"
#include "network/telnet/telnet.h"

using namespace korvind;
using korvind_fuzz::fail;

namespace {

struct Read {
    std::size_t room;
    std::string bytes;
};

// IAC doubled; unless binary, CR LF kept and a CR before anything else, or before
// nothing (a read that ended with it and an empty read, or none, after it), followed by
// NUL. The read after a CR that ended one is where its follower comes from.
std::string reference(const std::vector<Read> &reads, bool binary) {
    std::string out;
    std::size_t skip = 0;  // bytes at the start of this read that went with a CR before it
    for (std::size_t k = 0; k < reads.size(); ++k) {
        const std::string &r = reads[k].bytes;
        std::size_t skip_next = 0;
        for (std::size_t i = skip; i < r.size(); ++i) {
            const auto c = static_cast<std::uint8_t>(r[i]);
            if (c == IAC) out += static_cast<char>(IAC);
            out += static_cast<char>(c);
            if (c != '\r' || binary) continue;
            if (i + 1 < r.size()) {
                if (r[i + 1] == '\n') {
                    out += '\n';
                    ++i;
                } else {
                    out += '\0';
                }
            } else if (k + 1 < reads.size() && !reads[k + 1].bytes.empty() &&
                       reads[k + 1].bytes[0] == '\n') {
                out += '\n';
                skip_next = 1;
            } else {
                out += '\0';
            }
        }
        skip = skip_next;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const bool binary = (data[0] & 1) != 0;
    std::vector<Read> reads;
    for (std::size_t at = 1; at + 2 <= size;) {
        const std::size_t length = data[at];
        Read r;
        r.room = 2 + data[at + 1] % 64;
        at += 2;
        const std::size_t n = std::min(length, size - at);
        r.bytes.assign(reinterpret_cast<const char *>(data + at), n);
        at += n;
        reads.push_back(r);
    }

    std::string got;
    std::vector<std::uint8_t> out;
    std::size_t k = 0;
    while (k < reads.size()) {
        const Read &r = reads[k];
        const auto *p = reinterpret_cast<const std::uint8_t *>(r.bytes.data());
        std::size_t left = r.bytes.size();
        std::size_t room = r.room;
        ++k;
        while (left > 0) {
            out.assign(room + 1, 0xee);
            const OutputEncoding e = encode_program_output({p, left}, {out.data(), room}, binary);
            if (e.taken > left) fail("took %zu of %zu bytes", e.taken, left);
            if (e.queued + (e.cr_needs_follower ? 1 : 0) > room)
                fail("gave %zu bytes for a room of %zu", e.queued, room);
            if (e.taken == 0 && !e.cr_needs_follower && room >= 2)
                fail("no progress with %zu bytes of room", room);
            got.append(reinterpret_cast<const char *>(out.data()), e.queued);
            p += e.taken;
            left -= e.taken;
            room -= e.queued;
            if (e.cr_needs_follower) {
                // The pty is read again at once: the next read decides.
                const Read *next = k < reads.size() ? &reads[k] : nullptr;
                if (next != nullptr) ++k;
                const auto *np = next != nullptr
                                     ? reinterpret_cast<const std::uint8_t *>(next->bytes.data())
                                     : nullptr;
                const std::size_t nl = next != nullptr ? next->bytes.size() : 0;
                std::uint8_t follower = 0xee;
                const OutputEncoding f = follow_cr({np, nl}, follower);
                if (f.queued != 1 || f.taken > nl) fail("a follower of %zu bytes", f.queued);
                got += static_cast<char>(follower);
                room -= 1;
                p = np != nullptr ? np + f.taken : p;
                left = nl - f.taken;
            }
            if (room < 2 && left > 0) room = r.room;  // the queue was written out
        }
    }
    if (got != reference(reads, binary)) fail("the encoding differs from the reference");
    return 0;
}
