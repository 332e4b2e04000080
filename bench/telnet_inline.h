// The decoding loop of TelnetStream, kept inline: it runs over every received byte.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace bench {

// Separates a received telnet stream into plain data, which goes to the caller's sink, and
// commands, which do not. read_some waits for input, reads one chunk and passes it to feed. The
// decoder state lives in the stream object, so a command split between two reads resumes where it
// stopped. Finished verb and option pairs go to on_command, whose failure ends the feed.
inline constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                              SE = 240;
inline constexpr std::uint8_t OPT_ECHO = 1, OPT_SGA = 3;

template <typename Sink>
bool TelnetStream::feed(const std::uint8_t *p, std::size_t n, Sink &&sink) {
    std::size_t i = 0;
    while (i < n) {
        switch (state_) {
            case DATA: {
                // Hand over the longest run of plain bytes at once.
                std::size_t j = i;
                while (j < n && p[j] != IAC && p[j] != '\r') ++j;
                if (j > i) sink(p + i, j - i);
                if (j == n) return true;
                if (p[j] == IAC) {
                    state_ = GOT_IAC;
                } else {
                    sink(p + j, 1);  // the CR itself; a NUL after it is padding
                    state_ = GOT_CR;
                }
                i = j + 1;
                break;
            }
            case GOT_CR:
                // A byte other than NUL is not consumed here, so an IAC right after a CR still
                // starts a command.
                state_ = DATA;
                if (p[i] == 0) ++i;
                break;
            case GOT_IAC: {
                const std::uint8_t c = p[i++];
                if (c == IAC) {
                    sink(&c, 1);
                    state_ = DATA;
                } else if (c >= WILL) {
                    // 255 was handled above, so this range holds just 251 to 254, the verbs
                    // followed by an option byte.
                    verb_ = c;
                    state_ = GOT_VERB;
                } else if (c == SB) {
                    state_ = IN_SB;
                } else {
                    ++commands_;  // GA, NOP, DM ...: nothing reaches the data
                    state_ = DATA;
                }
                break;
            }
            case GOT_VERB:
                state_ = DATA;
                if (!on_command(verb_, p[i++])) return false;
                break;
            case IN_SB:
                if (p[i++] == IAC) state_ = IN_SB_IAC;
                break;
            case IN_SB_IAC:
                // A doubled IAC returns to skipping, so 255 255 240 inside a block does not end
                // it.
                state_ = p[i++] == SE ? DATA : IN_SB;
                if (state_ == DATA) ++commands_;
                break;
        }
    }
    return true;
}

// Returns the raw byte count, commands included; 0 on timeout or interruption; -1 on error, end of
// stream or a failed reply.
template <typename Sink>
long read_some(TelnetStream &s, int wait_ms, Sink &&sink) {
    struct pollfd pfd = {s.fd(), POLLIN, 0};
    const int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    static std::uint8_t buf[1 << 16];
    const ssize_t got = read(s.fd(), buf, sizeof buf);
    if (got < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    if (got == 0) return -1;
    if (!s.feed(buf, static_cast<std::size_t>(got), sink)) return -1;
    return got;
}

}  // namespace bench
