/*
 * Plays the client side of a Telnet connection and records what the server sends. read_once is the
 * only place that receives: it passes the bytes to process, which appends them to raw and splits
 * them into data and commands, answering requests on the way when auto_answer is set. No thread
 * runs in the background, so the connection advances only while a method that reads is running.
 * The expect functions read until their pattern arrives, and all but expect_data_bytes move a
 * cursor past the match, so successive calls check order.
 */
#include "telnet_client.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "process.h"

namespace korvind_test {

namespace tn {
// Option codes are passed as int and become one byte on the wire.
std::string cmd(char verb, int option) { return std::string{IAC, verb, static_cast<char>(option)}; }
}  // namespace tn

TelnetClient::TelnetClient(int fd) : fd_(fd) {
    if (fd_ >= 0) {
        int on = 1;
        // Keeps the urgent byte in the normal stream, so it reaches process() in its place and
        // read_once can locate it by the mark.
        setsockopt(fd_, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    }
}

TelnetClient::~TelnetClient() { close_socket(); }

void TelnetClient::close_socket() {
    if (fd_ >= 0) close(fd_);
    // Makes a second call harmless, such as the destructor's after an explicit close; send and
    // read_once then fail at once.
    fd_ = -1;
}

void TelnetClient::refuse_everything() {
    // Empty sets make on_command answer each DO with WONT and each WILL with DONT. Options already
    // agreed stay on until the server withdraws them.
    will_options.clear();
    do_options.clear();
}

void TelnetClient::accept_common() {
    // The first set holds what this side agrees to do when asked by DO, the second what it lets
    // the server do after WILL.
    will_options = {tn::TTYPE, tn::TSPEED, tn::NAWS, tn::XDISPLOC, tn::ENVIRON, tn::LFLOW};
    do_options = {tn::SGA, tn::ECHO, tn::STATUS};
}

bool TelnetClient::send(std::string_view bytes) {
    if (fd_ < 0) return false;
    size_t done = 0;
    long long deadline = monotonic_ms() + 5000;
    while (done < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return, where SIGPIPE would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && monotonic_ms() < deadline) {
            // The server is not reading; take its output meanwhile so neither side blocks.
            read_once(10);
            continue;
        }
        return false;
    }
    // Recorded only once everything has been handed over; after a failure sent does not show the
    // part that went out.
    sent.append(bytes);
    return true;
}

// Returns the number of bytes read, 0 when nothing came in time, and -1 when the connection has
// ended or failed. Callers rely on 0 and -1 being distinct.
int TelnetClient::read_once(int wait_ms) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    // poll treats a negative timeout as endless, so it becomes 0 here.
    int r = poll(&p, 1, wait_ms < 0 ? 0 : wait_ms);
    if (r <= 0) return 0;
    // A read stops short of the urgent byte, so being at the mark means the next byte is it.
    int at_mark = 0;
    // The size of raw before this read is the offset of the next byte: with 120 bytes received so
    // far, a mark records 120 and raw[120] is the urgent byte.
    if (ioctl(fd_, SIOCATMARK, &at_mark) == 0 && at_mark) urgent_marks.push_back(raw.size());
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n <= 0) return -1;
    process(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
}

bool TelnetClient::wait_closed(int timeout_ms) {
    long long deadline = monotonic_ms() + timeout_ms;
    while (monotonic_ms() < deadline) {
        int left = static_cast<int>(deadline - monotonic_ms());
        // Waits in slices of at most 50 ms. Data that arrives meanwhile is still processed, and
        // only the end of the connection counts as success.
        if (read_once(left > 50 ? 50 : left) < 0) return true;
    }
    return false;
}

size_t TelnetClient::read_until_quiet(int quiet_ms) {
    // Both silence and the end of the connection stop the loop.
    while (read_once(quiet_ms) > 0) {
    }
    return raw.size();
}

// The parser state lives in members because a command can be split between reads: an IAC that ends
// one read leaves S_IAC set, and the next call goes on from there.
void TelnetClient::process(const char *p, size_t n) {
    raw.append(p, n);
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        switch (state_) {
            case S_DATA:
                if (c == tn::IAC)
                    state_ = S_IAC;
                else
                    data += c;
                break;
            case S_IAC:
                // A doubled IAC stands for one data byte of value 255.
                if (c == tn::IAC) {
                    data += c;
                    state_ = S_DATA;
                } else if (c == tn::DO || c == tn::DONT || c == tn::WILL || c == tn::WONT) {
                    verb_ = c;
                    state_ = S_VERB;
                } else if (c == tn::SB) {
                    sb_.clear();
                    state_ = S_SB;
                } else {
                    // Two-byte commands are only recorded; on_command answers nothing but
                    // three-byte ones.
                    on_command(std::string{tn::IAC, c});
                    state_ = S_DATA;
                }
                break;
            case S_VERB:
                on_command(std::string{tn::IAC, verb_, c});
                state_ = S_DATA;
                break;
            case S_SB:
                if (c == tn::IAC)
                    state_ = S_SB_IAC;
                else
                    sb_ += c;
                break;
            case S_SB_IAC:
                if (c == tn::SE) {
                    // Rebuilt from the collected body, so a doubled IAC inside it appears once in
                    // commands although it came twice in raw.
                    std::string whole{tn::IAC, tn::SB};
                    whole += sb_;
                    whole += tn::IAC;
                    whole += tn::SE;
                    commands.push_back(whole);
                    if (auto_answer) on_suboption(sb_);
                    state_ = S_DATA;
                } else {
                    sb_ += c;  // IAC IAC inside a suboption, or a stray IAC x
                    state_ = S_SB;
                }
                break;
        }
    }
}

// Agreement is sent only when the state changes: a second DO for an option that is already on gets
// no reply, which keeps the two sides from acknowledging each other forever. Refusals are sent for
// each request, as no state is kept for them.
void TelnetClient::on_command(const std::string &c) {
    commands.push_back(c);
    if (!auto_answer || c.size() != 3) return;
    const int opt = static_cast<unsigned char>(c[2]);
    switch (c[1]) {
        case tn::DO:
            if (will_options.count(opt)) {
                if (!local_[opt]) {
                    local_[opt] = true;
                    send(tn::cmd(tn::WILL, opt));
                    if (opt == tn::NAWS) {
                        // The window size follows the WILL at once, as two 16-bit numbers, high
                        // byte first: 80 by 24 is sent as 0 80 0 24. A byte of 255 is doubled, so
                        // a width of 255 becomes 0 255 255.
                        std::string sb{tn::IAC, tn::SB, static_cast<char>(tn::NAWS)};
                        for (int v : {cols, rows}) {
                            for (char b : {static_cast<char>((v >> 8) & 0xff),
                                           static_cast<char>(v & 0xff)}) {
                                sb += b;
                                if (b == tn::IAC) sb += b;
                            }
                        }
                        sb += tn::IAC;
                        sb += tn::SE;
                        send(sb);
                    }
                }
            } else {
                send(tn::cmd(tn::WONT, opt));
            }
            break;
        case tn::DONT:
            // Answers only when the option was on; otherwise there is nothing to change.
            if (local_[opt]) {
                local_[opt] = false;
                send(tn::cmd(tn::WONT, opt));
            }
            break;
        case tn::WILL:
            if (do_options.count(opt)) {
                if (!remote_[opt]) {
                    remote_[opt] = true;
                    send(tn::cmd(tn::DO, opt));
                }
            } else {
                send(tn::cmd(tn::DONT, opt));
            }
            break;
        case tn::WONT:
            if (remote_[opt]) {
                remote_[opt] = false;
                send(tn::cmd(tn::DONT, opt));
            }
            break;
        default:
            break;
    }
}

void TelnetClient::on_suboption(const std::string &body) {
    if (body.size() < 2 || body[1] != 1) return;  // only SEND requests are answered
    const int opt = static_cast<unsigned char>(body[0]);
    std::string text;
    switch (opt) {
        case tn::TTYPE:
            if (ttypes.empty()) return;
            // Each request takes the next name and the last one repeats: with two types the
            // answers are first, second, second. The repetition shows the server that the list is
            // finished.
            text = ttypes[ttype_index_ < ttypes.size() ? ttype_index_ : ttypes.size() - 1];
            ++ttype_index_;
            break;
        case tn::TSPEED:
            text = tspeed;
            break;
        case tn::XDISPLOC:
            text = xdisploc;
            break;
        case tn::ENVIRON:
            for (const auto &[name, value] : environ_vars) {
                text += '\x01';  // VAR
                text += name;
                text += '\x00';  // VALUE
                text += value;
            }
            break;
        default:
            return;
    }
    // The braces build the string from single characters, so the zero byte is kept; a C string
    // literal would end there.
    std::string reply{tn::IAC, tn::SB, static_cast<char>(opt), '\x00'};
    // Bytes of 255 in the text are doubled so the server does not take them for the start of a
    // command.
    for (char c : text) {
        reply += c;
        if (c == tn::IAC) reply += c;
    }
    reply += tn::IAC;
    reply += tn::SE;
    send(reply);
}

::testing::AssertionResult TelnetClient::expect_in(std::string &stream, size_t &cursor,
                                                   std::string_view pattern, int timeout_ms,
                                                   const char *what) {
    long long deadline = monotonic_ms() + timeout_ms;
    bool closed = false;
    for (;;) {
        // Searches before reading, so bytes that arrived earlier match without any wait. Each pass
        // starts at the cursor again because a pattern may be split between reads. On failure the
        // cursor stays where it was.
        size_t at = stream.find(pattern, cursor);
        if (at != std::string::npos) {
            cursor = at + pattern.size();
            return ::testing::AssertionSuccess();
        }
        if (closed || monotonic_ms() >= deadline) break;
        int left = static_cast<int>(deadline - monotonic_ms());
        // The end is only noted here, which gives the stream one more search before the loop
        // stops.
        if (read_once(left > 50 ? 50 : left) < 0) closed = true;
    }
    return ::testing::AssertionFailure()
           << "expected in " << what << " within " << timeout_ms << " ms: \""
           << escape_bytes(pattern) << "\"\n  got" << (closed ? " (connection closed)" : "")
           << ": \"" << escape_bytes(std::string_view(stream).substr(cursor)) << "\""
           << "\n  commands received: " << commands_text();
}

::testing::AssertionResult TelnetClient::expect_data(std::string_view pattern, int timeout_ms) {
    return expect_in(data, data_cursor, pattern, timeout_ms, "data");
}

::testing::AssertionResult TelnetClient::expect_raw(std::string_view pattern, int timeout_ms) {
    return expect_in(raw, raw_cursor, pattern, timeout_ms, "raw stream");
}

::testing::AssertionResult TelnetClient::expect_data_bytes(size_t count, int timeout_ms) {
    long long deadline = monotonic_ms() + timeout_ms;
    // Counts from data_cursor without moving it: with the cursor at 10 and count 5 it waits for 15
    // bytes in all, and a later expect_data still sees them.
    while (data.size() < data_cursor + count) {
        if (monotonic_ms() >= deadline || read_once(50) < 0) {
            if (data.size() >= data_cursor + count) break;
            return ::testing::AssertionFailure()
                   << "expected " << count << " data bytes within " << timeout_ms << " ms, got "
                   << data.size() - data_cursor << "; last bytes: \""
                   << escape_bytes(
                          std::string_view(data).substr(data.size() > 200 ? data.size() - 200 : 0))
                   << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult TelnetClient::expect_command(std::string_view command, int timeout_ms) {
    long long deadline = monotonic_ms() + timeout_ms;
    bool closed = false;
    for (;;) {
        for (size_t i = command_cursor; i < commands.size(); ++i) {
            if (commands[i] == command) {
                // Commands before the match are skipped for good, so a later call cannot find one
                // that came earlier.
                command_cursor = i + 1;
                return ::testing::AssertionSuccess();
            }
        }
        if (closed || monotonic_ms() >= deadline) break;
        if (read_once(50) < 0) closed = true;
    }
    return ::testing::AssertionFailure()
           << "expected command \"" << escape_bytes(command) << "\" within " << timeout_ms << " ms"
           << (closed ? " (connection closed)" : "") << "\n  commands received: " << commands_text()
           << "\n  raw: \"" << escape_bytes(raw) << "\"";
}

::testing::AssertionResult TelnetClient::complete_opening(int timeout_ms) {
    // Uses up commands through the server's WILL ECHO, so later expect_command calls look only at
    // what follows it.
    return expect_command(tn::cmd(tn::WILL, tn::ECHO), timeout_ms);
}

std::string TelnetClient::commands_text() const {
    std::string s;
    for (const auto &c : commands) {
        if (!s.empty()) s += ' ';
        s += '"' + escape_bytes(c) + '"';
    }
    return s.empty() ? "(none)" : s;
}

}  // namespace korvind_test
