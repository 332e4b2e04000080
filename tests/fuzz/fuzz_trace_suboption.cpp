// Fuzz target of the suboption trace decoder. Byte 0 picks the direction (received,
// sent, nested); the rest is the block, copied alone into a heap block of exactly its
// size, so the sanitizer build reports any read beyond it.
//
// The whole text the client gets is compared with a reference rendering of the block,
// written here from the trace's rules: the header and the terminator's warning, each
// option's own vocabulary, the nested entries of a STATUS IS. The text reaches net_out a
// line at a time; a line longer than net_out could take is broken after a blank (or,
// with none, at the limit), which the comparison allows for and checks.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/codes.h"
#include "connection.h"
#include "network/output/output.h"
#include "network/session/state.h"
#include "network/trace/trace.h"

using namespace korvind;
using korvind_fuzz::fail;

namespace {

constexpr int directions[3] = {'<', '>', 0};

// The decoder's limits: a block is decoded up to net_out's capacity, its text up to this
// many characters (then it ends after the last piece that fitted, with a line end), and a
// line longer than TRACE_LINE_MAX is broken.
constexpr std::size_t COPY_LIMIT = OUT_CAPACITY;
constexpr std::size_t TEXT_LIMIT = 16384 - 1;
constexpr std::size_t TRACE_LINE_MAX = 1000;

// ---- The reference rendering ------------------------------------------------------------

constexpr const char *option_names[] = {
    "BINARY",
    "ECHO",
    "RCP",
    "SUPPRESS GO AHEAD",
    "NAME",
    "STATUS",
    "TIMING MARK",
    "RCTE",
    "NAOL",
    "NAOP",
    "NAOCRD",
    "NAOHTS",
    "NAOHTD",
    "NAOFFD",
    "NAOVTS",
    "NAOVTD",
    "NAOLFD",
    "EXTEND ASCII",
    "LOGOUT",
    "BYTE MACRO",
    "DATA ENTRY TERMINAL",
    "SUPDUP",
    "SUPDUP OUTPUT",
    "SEND LOCATION",
    "TERMINAL TYPE",
    "END OF RECORD",
    "TACACS UID",
    "OUTPUT MARKING",
    "TTYLOC",
    "3270 REGIME",
    "X.3 PAD",
    "NAWS",
    "TSPEED",
    "LFLOW",
    "LINEMODE",
    "XDISPLOC",
    "ENVIRON",
    "AUTHENTICATION",
    "ENCRYPT",
};
constexpr const char *command_names[] = {
    "EOF", "SUSP", "ABORT", "EOR", "SE", "NOP",  "DMARK", "BRK", "IP",   "AO",
    "AYT", "EC",   "EL",    "GA",  "SB", "WILL", "WONT",  "DO",  "DONT", "IAC",
};
constexpr const char *slc_names[] = {
    "0",  "SYNCH", "BRK", "IP", "AO",    "AYT", "EOR",  "ABORT", "EOF",   "SUSP",
    "EC", "EL",    "EW",  "RP", "LNEXT", "XON", "XOFF", "FORW1", "FORW2",
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[64];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string code_text(std::uint8_t code) {
    if (code <= 38) return option_names[code];
    if (code >= 236) return command_names[code - 236];
    return std::to_string(code);
}

std::string verb(std::uint8_t c) {
    return c == WILL ? "WILL" : c == WONT ? "WONT" : c == DO ? "DO" : "DONT";
}

bool is_verb(std::uint8_t c) { return c == WILL || c == WONT || c == DO || c == DONT; }

// The bytes from `from`, each in a format with one number.
std::string each(std::string_view b, std::size_t from, const char *fmt) {
    std::string t;
    for (std::size_t i = from; i < b.size(); ++i) {
        char buf[16];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(buf, sizeof buf, fmt, static_cast<std::uint8_t>(b[i]));
#pragma GCC diagnostic pop
        t += buf;
    }
    return t;
}

unsigned at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

// Text of "%.*s" over the bytes from 2: up to the first zero byte.
std::string text_from_2(std::string_view b) {
    const std::string_view rest = b.substr(2);
    return std::string(rest.substr(0, rest.find('\0')));
}

std::string render(std::string_view b);

std::string render_status(std::string_view b) {
    std::string t = "STATUS";
    if (b.size() < 2) return t + " (empty suboption??\?)";
    if (at(b, 1) == 1) return t + " SEND" + each(b, 2, " ?%d?");
    if (at(b, 1) != 0) return t + format(" %u (unknown)", at(b, 1)) + each(b, 2, " ?%d?");
    t += " IS\r\n";
    for (std::size_t i = 2; i < b.size();) {
        const std::uint8_t c = static_cast<std::uint8_t>(b[i]);
        if (is_verb(c)) {
            t += ' ';
            t += verb(c);
            if (i + 1 >= b.size())
                t += " (no option??\?)\r\n";
            else if (at(b, i + 1) <= 38)
                t += std::string(" ") + option_names[at(b, i + 1)] + "\r\n";
            else
                t += format(" %u\r\n", at(b, i + 1));
            i += 2;
        } else if (c == SB) {
            t += " SB ";
            std::string nested;
            std::size_t j = i + 1;
            for (; j < b.size(); ++j) {
                if (at(b, j) != SE) {
                    nested += b[j];
                } else if (j + 1 < b.size() && at(b, j + 1) == SE) {
                    nested += b[j];
                    ++j;
                } else {
                    break;
                }
            }
            t += nested.empty() ? "(Empty suboption??\?)" : render(nested) + "\r\n";
            if (i + 1 < b.size()) t += " SE";
            t += "\r\n";
            i = j + 1;
        } else {
            t += format(" %u", c);
            ++i;
        }
    }
    return t;
}

std::string render_text_qualifier(std::string_view b) {
    std::string t = at(b, 0) == TELOPT_TTYPE ? "TERMINAL-TYPE " : "X-DISPLAY-LOCATION ";
    if (b.size() < 2) return t + "(empty suboption??\?)";
    if (at(b, 1) == 0) return t + "IS \"" + text_from_2(b) + "\"";
    if (at(b, 1) == 1) return t + "SEND";
    return t + format("- unknown qualifier %u (0x%x).", at(b, 1), at(b, 1));
}

std::string render_tspeed(std::string_view b) {
    std::string t = "TERMINAL-SPEED";
    if (b.size() == 1) return t + " (empty suboption??\?)";
    if (at(b, 1) == 0) return t + " IS " + text_from_2(b);
    if (at(b, 1) == 1) return t + " SEND" + each(b, 2, " ?%d?");
    return t + format(" %u (unknown)", at(b, 1)) + each(b, 2, " ?%d?");
}

std::string render_lflow(std::string_view b) {
    std::string t = "TOGGLE-FLOW-CONTROL";
    if (b.size() == 1) return t + " (empty suboption??\?)";
    t += at(b, 1) == 0 ? " OFF" : at(b, 1) == 1 ? " ON" : format(" %u (unknown)", at(b, 1));
    return t + each(b, 2, " ?%d?");
}

std::string render_naws(std::string_view b) {
    std::string t = "NAWS";
    if (b.size() == 1) return t + " (empty suboption??\?)";
    if (b.size() == 2) return t + format(" ?%u?", at(b, 1));
    t += format(" %u %u (%u)", at(b, 1), at(b, 2), at(b, 1) * 256 + at(b, 2));
    if (b.size() == 4) return t + format(" ?%u?", at(b, 3));
    if (b.size() >= 5)
        t += format(" %u %u (%u)", at(b, 3), at(b, 4), at(b, 3) * 256 + at(b, 4)) +
             each(b, 5, " ?%d?");
    return t;
}

std::string render_linemode(std::string_view b) {
    std::string t = "LINEMODE ";
    if (b.size() == 1) return t + " (empty suboption??\?)";
    const unsigned sub = at(b, 1);
    if (sub == 1) {
        t += "MODE ";
        if (b.size() == 2) return t + "(no mode??\?)";
        const unsigned m = at(b, 2);
        std::string names;
        for (auto [bit, name] : {std::pair{0x01u, "|EDIT"}, std::pair{0x02u, "|TRAPSIG"},
                                 std::pair{0x08u, "|SOFT_TAB"}, std::pair{0x10u, "|LIT_ECHO"},
                                 std::pair{0x04u, "|ACK"}})
            if (m & bit) names += name;
        t += names.empty() ? "0" : names.substr(1);
        if (m & 0xF8) t += format(" (0x%x)", m);
        return t + each(b, 3, " ?0x%x?");
    }
    if (sub == 3) {
        t += "SLC";
        constexpr const char *levels[] = {" NOSUPPORT", " CANTCHANGE", " VARIABLE", " DEFAULT"};
        std::size_t i = 2;
        while (i + 2 < b.size()) {
            const unsigned function = at(b, i), flags = at(b, i + 1), value = at(b, i + 2);
            t += function <= 18 ? std::string(" ") + slc_names[function] : format(" %u", function);
            t += levels[flags & 3];
            if (flags & 0x80) t += "|ACK";
            if (flags & 0x40) t += "|FLUSHIN";
            if (flags & 0x20) t += "|FLUSHOUT";
            if (flags & 0x1C) t += format("(0x%x)", flags);
            t += format(" %u;", value);
            i += 3;
            if (value == 255 && i < b.size() && at(b, i) == 255) ++i;
        }
        return t + each(b, i, " ?%d?");
    }
    if (is_verb(static_cast<std::uint8_t>(sub))) {
        t += verb(static_cast<std::uint8_t>(sub)) + " ";
        if (b.size() == 2) return t + "(no option??\?)";
        if (at(b, 2) == 2) return t + "Forward Mask" + each(b, 3, " %x");
        return t + format("%u (unknown)", at(b, 2)) + each(b, 3, " %d");
    }
    return t + format("%u (unknown)", sub) + each(b, 2, " %d");
}

std::string render_environ(std::string_view b) {
    std::string t = "ENVIRON ";
    if (b.size() < 2) return t + "(empty suboption??\?)";
    const unsigned q = at(b, 1);
    if (q > 2) return t;
    t += q == 0 ? "IS " : q == 1 ? "SEND " : "INFO ";
    bool open = false;
    for (std::size_t i = 2; i < b.size(); ++i) {
        const unsigned c = at(b, i);
        if (c == 0 || c == 2 || (c == 1 && q != 1)) {
            const std::string marker = c == 0 ? "VALUE " : c == 1 ? "VAR " : "ESC ";
            t += (open ? "\" " : "") + marker;
            open = false;
        } else if (c >= 32 && c <= 126 && c != '"') {
            if (!open) t += '"';
            open = true;
            t += static_cast<char>(c);
        } else {
            t += format(open ? "\" %03o " : "%03o ", c);
            open = false;
        }
    }
    if (open) t += '"';
    return t;
}

// The decoding of a block without header, its line end included.
std::string render(std::string_view b) {
    switch (at(b, 0)) {
        case TELOPT_STATUS:
            return render_status(b);
        case TELOPT_TTYPE:
        case TELOPT_XDISPLOC:
            return render_text_qualifier(b);
        case TELOPT_NAWS:
            return render_naws(b);
        case TELOPT_TSPEED:
            return render_tspeed(b);
        case TELOPT_LFLOW:
            return render_lflow(b);
        case TELOPT_LINEMODE:
            return render_linemode(b);
        case TELOPT_ENVIRON:
            return render_environ(b);
        default:
            return (at(b, 0) <= 38 ? std::string(option_names[at(b, 0)])
                                   : std::to_string(at(b, 0))) +
                   " (unknown)" + each(b, 1, " %d");
    }
}

std::string reference_text(int direction, std::string_view block) {
    std::string t;
    long length = static_cast<long>(block.size());
    if (direction != 0) {
        t = direction == '<' ? "kv: recv suboption " : "kv: send suboption ";
        const std::size_t n = block.size();
        if (n >= 3 && !(at(block, n - 2) == IAC && at(block, n - 1) == SE))
            t += "(terminated by " + code_text(block[n - 2]) + " " + code_text(block[n - 1]) +
                 ", not IAC SE!) ";
        length -= 2;
    }
    if (length < 1) return t + "(Empty suboption??\?)";
    const std::size_t used = std::min(static_cast<std::size_t>(length), COPY_LIMIT);
    return t + render(block.substr(0, used)) + "\r\n";
}

// ---- The comparison ---------------------------------------------------------------------

// got is the reference's text with line ends put in where a line was longer than
// TRACE_LINE_MAX: each after the last blank of the first TRACE_LINE_MAX characters of what is left
// of the line, or after TRACE_LINE_MAX characters when they hold no blank. A text that ran out of
// the decoder's room is a prefix of the reference's, ended with a line end.
void compare(const std::string &got, const std::string &want) {
    std::size_t g = 0, w = 0;
    std::size_t line_start = 0;  // in want: where the rest of the current line begins
    while (w < want.size()) {
        if (want.compare(w, 2, "\r\n") == 0) {
            if (got.compare(g, 2, "\r\n") != 0) break;
            g += 2;
            w += 2;
            line_start = w;
            continue;
        }
        const std::size_t line_end = std::min(want.find("\r\n", w), want.size());
        if (line_end - line_start > TRACE_LINE_MAX) {
            // This line is broken: where, by the rule.
            const std::string_view window =
                std::string_view(want).substr(line_start, TRACE_LINE_MAX);
            const std::size_t blank = window.rfind(' ');
            const std::size_t cut =
                line_start +
                (blank == std::string_view::npos || blank == 0 ? TRACE_LINE_MAX : blank + 1);
            if (w == cut) {
                if (got.compare(g, 2, "\r\n") != 0)
                    fail("no line end where a line of %zu characters is broken (at %zu)",
                         line_end - line_start, w);
                g += 2;
                line_start = cut;
                continue;
            }
        }
        if (g >= got.size() || got[g] != want[w]) break;
        ++g;
        ++w;
    }
    if (w == want.size() && g == got.size()) return;
    // Only a text longer than the decoder's room may end early, and then with a line end.
    if (want.size() > TEXT_LIMIT && g == got.size() - 2 && got.compare(g, 2, "\r\n") == 0 &&
        want.size() - w < want.size() && w + COPY_LIMIT + 64 >= TEXT_LIMIT)
        return;
    fail(
        "the trace differs from the reference at %zu of %zu (reference %zu of %zu): 0x%02x "
        "for 0x%02x",
        g, got.size(), w, want.size(), g < got.size() ? static_cast<unsigned char>(got[g]) : 0u,
        w < want.size() ? static_cast<unsigned char>(want[w]) : 0u);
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
    compare(korvind_fuzz::client_received(),
            reference_text(direction,
                           std::string_view(reinterpret_cast<const char *>(data + 1), length)));
    return 0;
}
