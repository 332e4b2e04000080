// Fuzz target of the suboption trace decoder. Byte 0 picks the direction (received,
// sent, nested); the rest is the block, copied alone into a heap block of exactly its
// size, so the sanitizer build reports any read beyond it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/global.h"
#include "connection.h"
#include "output/output.h"
#include "trace/trace.h"

using namespace korvind;
using korvind_fuzz::fail;

namespace {

constexpr int directions[3] = {'<', '>', 0};
constexpr std::string_view empty_text = "(Empty suboption??\?)";

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// What the client got: text only, the header first, and whole lines, except that an
// empty block ends without a line end. Lines the decoder had no room for may be missing.
void check_text(std::string_view text, int direction) {
    if (text.empty()) return;
    if (text.find('\0') != std::string_view::npos) fail("a NUL byte in the trace");
    if (direction != 0) {
        const std::string_view header =
            direction == '<' ? "kv: recv suboption " : "kv: send suboption ";
        if (text.substr(0, header.size()) != header)
            fail("the trace does not start with its header");
    }
    if (!ends_with(text, "\r\n") && !ends_with(text, empty_text))
        fail("the trace ends inside a line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    korvind_fuzz::open_connection(korvind_fuzz::ClientEnd::kept);
    korvind_fuzz::reset_session();
    (void)korvind_fuzz::client_received();
    diag_flags = DIAG_OPTIONS;

    const int direction = size > 0 ? directions[data[0] % 3] : 0;
    const std::size_t length = size > 0 ? size - 1 : 0;
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[length]);
    if (length > 0) std::memcpy(block.get(), data + 1, length);

    trace_suboption(direction, block.get(), static_cast<int>(length));
    if (net_out.held() > OUT_CAPACITY || net_out.pending() > net_out.held())
        fail("net_out %zu pending of %zu", net_out.pending(), net_out.held());
    korvind_fuzz::drain_output();
    check_text(korvind_fuzz::client_received(), direction);
    return 0;
}
