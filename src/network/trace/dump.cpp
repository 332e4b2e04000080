// Data dumps of the -D netdata and ptydata traces: hexadecimal and text, queued in
// net_out a line at a time.
#include <algorithm>
#include <array>
#include <cstdio>

#include "network/output/output.h"
#include "network/session/state.h"
#include "network/trace/trace.h"

namespace korvind {

namespace {

constexpr std::size_t DUMP_BYTES_PER_LINE = 20;
// A dump line with a two-letter label is 77 characters; the flush before a line keeps
// this much room before the mark.
constexpr std::size_t DUMP_LINE_ROOM = 80;
constexpr int LABEL_MAX = 16;

}  // namespace

void trace_data(const char *label, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        if (net_out.room_before(OUT_MARK) < DUMP_LINE_ROOM) ask_net_out_flush();

        const std::span<const std::uint8_t> row =
            data.first(std::min(data.size(), DUMP_BYTES_PER_LINE));
        // Label (cut to LABEL_MAX), 50 characters of digits and blanks, the text column.
        std::array<char, LABEL_MAX + 2 + 50 + 1 + DUMP_BYTES_PER_LINE + 3> line{};
        std::array<char, DUMP_BYTES_PER_LINE + 1> text{};
        const int head = std::snprintf(line.data(), line.size(), "%.*s: ", LABEL_MAX, label);
        if (head < 0) return;
        std::size_t length = static_cast<std::size_t>(head);
        for (std::size_t i = 0; i < row.size(); ++i) {
            const unsigned byte = row[i];
            length += static_cast<std::size_t>(
                std::snprintf(line.data() + length, line.size() - length, "%02x", byte));
            text[i] = (byte >= 32 && byte <= 126) ? static_cast<char>(byte) : '.';
            if ((i & 1) != 0) line[length++] = ' ';
        }
        length += static_cast<std::size_t>(
            std::snprintf(line.data() + length, line.size() - length, " %s\r\n", text.data()));
        net_out_trace_text(line.data(), length);
        data = data.subspan(row.size());
    }
}

}  // namespace korvind
