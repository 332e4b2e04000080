// The decoded trace of one suboption, received or sent, in the option's own vocabulary.
//
// The text of one suboption can be several times longer than the suboption itself, so it
// is built in a local buffer first and then queued a line at a time: a line that does
// not fit in net_out is dropped whole and never lands half-written.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/codes.h"
#include "network/output/output.h"
#include "network/session/state.h"
#include "network/trace/trace.h"

// g++ says __SANITIZE_ADDRESS__ under AddressSanitizer; clang says it through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KORVIND_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KORVIND_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KORVIND_POISON(p, n) ((void)(p), (void)(n))
#define KORVIND_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace korvind {

namespace {

// Enough for the longest decoding of a collected suboption: a LINEMODE SLC block is up to
// 17 characters a byte, some 8700 for the 510 bytes a suboption can have. Only a longer
// block handed in directly can run out; its text then ends where it ran out.
constexpr std::size_t TEXT_SIZE = 16384;
// The decoder works on a private copy, since the nested entries of a STATUS IS are
// unescaped (SE SE to SE) in place. A collected suboption is at most SUBOPT_SIZE bytes
// and a sent report lives in net_out, so this holds every block the callers have.
constexpr std::size_t COPY_SIZE = OUT_CAPACITY;
// A line longer than this could never fit in net_out; it is broken at a blank.
constexpr std::size_t LINE_MAX = 1000;

// LINEMODE sub-commands and mode bits.
constexpr std::uint8_t LM_MODE = 1;
constexpr std::uint8_t LM_FORWARDMASK = 2;
constexpr std::uint8_t LM_SLC = 3;

struct TraceText {
    std::array<char, TEXT_SIZE> buf{};
    std::size_t length = 0;
    bool full = false;  // something did not fit; nothing more is added

    void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (full) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buf.data() + length, buf.size() - length, format, args);
        va_end(args);
        if (n < 0 || static_cast<std::size_t>(n) >= buf.size() - length) {
            buf[length] = '\0';
            full = true;
            return;
        }
        length += static_cast<std::size_t>(n);
    }
};

// " ?%d?" (or another format) for each byte from offset `from` up to length. The formats
// are this file's literals, each with one conversion for the byte.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void add_each(TraceText &t, const char *format, const std::uint8_t *data, int from, int length) {
    for (int i = from; i < length; ++i) t.add(format, data[i]);
}
#pragma GCC diagnostic pop

const char *negotiation_word(std::uint8_t code) {
    switch (code) {
        case WILL:
            return "WILL";
        case WONT:
            return "WONT";
        case DO:
            return "DO";
        default:
            return "DONT";
    }
}

void decode(TraceText &t, std::uint8_t *data, int length);

void decode_status(TraceText &t, std::uint8_t *data, int length) {
    t.add("STATUS");
    if (length < 2) {  // no qualifier byte
        t.add(" (empty suboption??\?)");
        return;
    }
    if (data[1] == TELQUAL_SEND) {
        t.add(" SEND");
        add_each(t, " ?%d?", data, 2, length);
        return;
    }
    if (data[1] != TELQUAL_IS) {
        t.add(" %d (unknown)", data[1]);
        add_each(t, " ?%d?", data, 2, length);
        return;
    }
    t.add(" IS\r\n");
    int i = 2;
    while (i < length) {
        const std::uint8_t c = data[i];
        if (c == WILL || c == WONT || c == DO || c == DONT) {
            if (i + 1 >= length) {  // the block ends before the option byte
                t.add(" %s (no option??\?)\r\n", negotiation_word(c));
            } else if (const char *name = option_name(data[i + 1]); name != nullptr) {
                t.add(" %s %s\r\n", negotiation_word(c), name);
            } else {
                t.add(" %s %d\r\n", negotiation_word(c), data[i + 1]);
            }
            i += 2;
        } else if (c == SB) {
            t.add(" SB ");
            // The nested data run to the first SE that is not doubled; SE SE stands for
            // one SE byte of data. Unescaping in place only ever moves bytes down, and
            // the entries that follow start after the ending SE, so nothing is lost.
            const int start = i + 1;
            int in = start;
            int out = start;
            while (in < length) {
                if (data[in] == SE) {
                    if (in + 1 < length && data[in + 1] == SE) {
                        data[out++] = SE;
                        in += 2;
                        continue;
                    }
                    break;
                }
                data[out++] = data[in++];
            }
            decode(t, data + start, out - start);
            if (start < length) t.add(" SE");
            t.add("\r\n");
            i = in + 1;
        } else {
            t.add(" %d", c);
            ++i;
        }
    }
}

void decode_text_qualifier(TraceText &t, const std::uint8_t *data, int length) {
    t.add(data[0] == TELOPT_TTYPE ? "TERMINAL-TYPE " : "X-DISPLAY-LOCATION ");
    if (length < 2) {  // no qualifier byte
        t.add("(empty suboption??\?)");
        return;
    }
    if (data[1] == TELQUAL_IS)
        t.add("IS \"%.*s\"", length - 2, reinterpret_cast<const char *>(data + 2));
    else if (data[1] == TELQUAL_SEND)
        t.add("SEND");
    else
        t.add("- unknown qualifier %d (0x%x).", data[1], data[1]);
}

void decode_tspeed(TraceText &t, const std::uint8_t *data, int length) {
    t.add("TERMINAL-SPEED");
    if (length == 1) {
        t.add(" (empty suboption??\?)");
        return;
    }
    if (data[1] == TELQUAL_IS) {
        t.add(" IS %.*s", length - 2, reinterpret_cast<const char *>(data + 2));
        return;
    }
    if (data[1] == TELQUAL_SEND)
        t.add(" SEND");
    else
        t.add(" %d (unknown)", data[1]);
    add_each(t, " ?%d?", data, 2, length);
}

void decode_lflow(TraceText &t, const std::uint8_t *data, int length) {
    t.add("TOGGLE-FLOW-CONTROL");
    if (length == 1) {
        t.add(" (empty suboption??\?)");
        return;
    }
    if (data[1] == 0)
        t.add(" OFF");
    else if (data[1] == 1)
        t.add(" ON");
    else
        t.add(" %d (unknown)", data[1]);
    add_each(t, " ?%d?", data, 2, length);
}

void decode_naws(TraceText &t, const std::uint8_t *data, int length) {
    t.add("NAWS");
    if (length == 1) {
        t.add(" (empty suboption??\?)");
        return;
    }
    if (length == 2) {
        t.add(" ?%d?", data[1]);
        return;
    }
    t.add(" %d %d (%d)", data[1], data[2], data[1] * 256 + data[2]);
    // With three bytes the height is missing altogether: the width alone is shown.
    if (length == 4) {
        t.add(" ?%d?", data[3]);
    } else if (length >= 5) {
        t.add(" %d %d (%d)", data[3], data[4], data[3] * 256 + data[4]);
        add_each(t, " ?%d?", data, 5, length);
    }
}

void decode_linemode_mode(TraceText &t, const std::uint8_t *data, int length) {
    t.add("MODE ");
    if (length == 2) {
        t.add("(no mode??\?)");
        return;
    }
    const std::uint8_t m = data[2];
    struct ModeBit {
        std::uint8_t bit;
        const char *name;
    };
    static constexpr ModeBit mode_bits[] = {
        {0x01, "|EDIT"},     {0x02, "|TRAPSIG"}, {0x08, "|SOFT_TAB"},
        {0x10, "|LIT_ECHO"}, {0x04, "|ACK"},
    };
    std::array<char, 48> names{};
    std::size_t n = 0;
    for (const ModeBit &b : mode_bits) {
        if ((m & b.bit) == 0) continue;
        const std::size_t len = std::strlen(b.name);
        std::memcpy(names.data() + n, b.name, len);
        n += len;
    }
    t.add("%s", n == 0 ? "0" : names.data() + 1);
    if ((m & 0xF8) != 0) t.add(" (0x%x)", m);
    add_each(t, " ?0x%x?", data, 3, length);
}

void decode_linemode_slc(TraceText &t, const std::uint8_t *data, int length) {
    t.add("SLC");
    static constexpr const char *levels[] = {" NOSUPPORT", " CANTCHANGE", " VARIABLE", " DEFAULT"};
    int i = 2;
    while (i + 2 < length) {
        const std::uint8_t function = data[i];
        const std::uint8_t flags = data[i + 1];
        const std::uint8_t value = data[i + 2];
        if (const char *name = slc_name(function); name != nullptr)
            t.add(" %s", name);
        else
            t.add(" %d", function);
        t.add("%s", levels[flags & SLC_LEVELBITS]);
        t.add("%s%s%s", (flags & SLC_ACK) != 0 ? "|ACK" : "",
              (flags & SLC_FLUSHIN) != 0 ? "|FLUSHIN" : "",
              (flags & SLC_FLUSHOUT) != 0 ? "|FLUSHOUT" : "");
        if ((flags & 0x1C) != 0) t.add("(0x%x)", flags);
        t.add(" %d;", value);
        i += 3;
        if (value == IAC && i < length && data[i] == IAC) ++i;  // a doubled 255
    }
    add_each(t, " ?%d?", data, i, length);
}

void decode_linemode(TraceText &t, const std::uint8_t *data, int length) {
    t.add("LINEMODE ");
    if (length == 1) {
        t.add(" (empty suboption??\?)");
        return;
    }
    const std::uint8_t sub = data[1];
    if (sub == LM_MODE) {
        decode_linemode_mode(t, data, length);
    } else if (sub == LM_SLC) {
        decode_linemode_slc(t, data, length);
    } else if (sub == WILL || sub == WONT || sub == DO || sub == DONT) {
        t.add("%s ", negotiation_word(sub));
        if (length == 2) {
            t.add("(no option??\?)");
        } else if (data[2] == LM_FORWARDMASK) {
            t.add("Forward Mask");
            add_each(t, " %x", data, 3, length);
        } else {
            t.add("%d (unknown)", data[2]);
            add_each(t, " %d", data, 3, length);
        }
    } else {
        t.add("%d (unknown)", sub);
        add_each(t, " %d", data, 2, length);
    }
}

void decode_environ(TraceText &t, const std::uint8_t *data, int length) {
    t.add("ENVIRON ");
    if (length < 2) {  // no qualifier byte
        t.add("(empty suboption??\?)");
        return;
    }
    const std::uint8_t qualifier = data[1];
    if (qualifier == TELQUAL_IS)
        t.add("IS ");
    else if (qualifier == TELQUAL_SEND)
        t.add("SEND ");
    else if (qualifier == TELQUAL_INFO)
        t.add("INFO ");
    else
        return;

    bool quoted = false;
    for (int i = 2; i < length; ++i) {
        const std::uint8_t c = data[i];
        const bool marker =
            c == ENV_VALUE || c == ENV_ESC || (c == ENV_VAR && qualifier != TELQUAL_SEND);
        if (marker) {
            const char *text = c == ENV_VALUE ? "\" VALUE " : c == ENV_VAR ? "\" VAR " : "\" ESC ";
            t.add("%s", quoted ? text : text + 2);
            quoted = false;
        } else if (c >= 32 && c <= 126 && c != '"') {
            if (!quoted) t.add("\"");
            quoted = true;
            t.add("%c", c);
        } else {
            t.add(quoted ? "\" %03o " : "%03o ", c);
            quoted = false;
        }
    }
    if (quoted) t.add("\"");
}

void decode_unknown(TraceText &t, const std::uint8_t *data, int length) {
    if (const char *name = option_name(data[0]); name != nullptr)
        t.add("%s (unknown)", name);
    else
        t.add("%d (unknown)", data[0]);
    add_each(t, " %d", data, 1, length);
}

// The body of a suboption, without header: also the nested entries of a STATUS IS.
void decode(TraceText &t, std::uint8_t *data, int length) {
    if (length < 1) {
        t.add("(Empty suboption??\?)");
        return;
    }
    switch (data[0]) {
        case TELOPT_STATUS:
            decode_status(t, data, length);
            break;
        case TELOPT_TTYPE:
        case TELOPT_XDISPLOC:
            decode_text_qualifier(t, data, length);
            break;
        case TELOPT_NAWS:
            decode_naws(t, data, length);
            break;
        case TELOPT_TSPEED:
            decode_tspeed(t, data, length);
            break;
        case TELOPT_LFLOW:
            decode_lflow(t, data, length);
            break;
        case TELOPT_LINEMODE:
            decode_linemode(t, data, length);
            break;
        case TELOPT_ENVIRON:
            decode_environ(t, data, length);
            break;
        default:
            decode_unknown(t, data, length);
            break;
    }
    t.add("\r\n");
}

void add_name_or_number(TraceText &t, std::uint8_t code, const char *after) {
    if (const char *name = option_or_command_name(code); name != nullptr)
        t.add("%s%s", name, after);
    else
        t.add("%d%s", code, after);
}

// Queues one piece of trace text; CR LF is appended when `line_end` is set.
void queue_piece(const char *text, std::size_t length, bool line_end) {
    std::array<char, LINE_MAX + 2> piece{};
    std::memcpy(piece.data(), text, length);
    if (line_end) {
        piece[length++] = '\r';
        piece[length++] = '\n';
    }
    net_out_trace_text(piece.data(), length);
}

// Queues the text a line at a time; a line too long for net_out is broken after a blank.
// Text that ran out of the buffer ends after the last piece that fitted, with a line end.
void queue_lines(const TraceText &t) {
    const std::size_t end = t.length;
    std::size_t pos = 0;
    while (pos < end) {
        std::size_t line_end = pos;
        while (line_end < end &&
               !(line_end + 1 < end && t.buf[line_end] == '\r' && t.buf[line_end + 1] == '\n'))
            ++line_end;
        const bool has_crlf = line_end < end;
        std::size_t next = has_crlf ? line_end + 2 : end;
        while (line_end - pos > LINE_MAX) {
            std::size_t cut = pos + LINE_MAX;
            while (cut > pos && t.buf[cut - 1] != ' ') --cut;
            if (cut == pos) cut = pos + LINE_MAX;
            queue_piece(t.buf.data() + pos, cut - pos, true);
            pos = cut;
        }
        // Text that ran out still ends its last line.
        queue_piece(t.buf.data() + pos, line_end - pos, has_crlf || t.full);
        pos = next;
    }
}

}  // namespace

void trace_suboption(int direction, const std::uint8_t *data, int length) {
    if ((diag_flags & DIAG_OPTIONS) == 0) return;
    TraceText t;
    if ((direction & 0xff) != 0) {
        t.add("kv: %s suboption ", (direction & 0xff) == '<' ? "recv" : "send");
        if (length >= 3 && !(data[length - 2] == IAC && data[length - 1] == SE)) {
            t.add("(terminated by ");
            add_name_or_number(t, data[length - 2], " ");
            add_name_or_number(t, data[length - 1], "");
            t.add(", not IAC SE!) ");
        }
        length -= 2;
    }
    std::array<std::uint8_t, COPY_SIZE> copy{};
    if (length > static_cast<int>(copy.size())) length = static_cast<int>(copy.size());
    const std::size_t used = length > 0 ? static_cast<std::size_t>(length) : 0;
    if (used > 0) std::memcpy(copy.data(), data, used);
    // The sanitizer build treats the unused part of the copy as outside the block.
    KORVIND_POISON(copy.data() + used, copy.size() - used);
    decode(t, copy.data(), length);
    KORVIND_UNPOISON(copy.data() + used, copy.size() - used);
    queue_lines(t);
}

}  // namespace korvind
