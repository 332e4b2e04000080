// A scripted TELNET client over a real loopback socket. It keeps every byte received
// (raw), the data with TELNET commands taken out (data), and the commands themselves, and
// answers the server's negotiation by a policy the test sets.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvind_test {

// TELNET bytes, for building expectations.
namespace tn {
inline constexpr char IAC = '\xff', DONT = '\xfe', DO = '\xfd', WONT = '\xfc', WILL = '\xfb',
                      SB = '\xfa', SE = '\xf0', IP = '\xf4', DM = '\xf2', AYT = '\xf6';
inline constexpr int BINARY = 0, ECHO = 1, SGA = 3, STATUS = 5, TM = 6, LOGOUT = 18, TTYPE = 24,
                     NAWS = 31, TSPEED = 32, LFLOW = 33, XDISPLOC = 35, ENVIRON = 36;
// IAC verb option, as three bytes.
std::string cmd(char verb, int option);
}  // namespace tn

class TelnetClient {
  public:
    // Takes ownership of a connected socket (-1 gives a client that is not connected).
    explicit TelnetClient(int fd);
    ~TelnetClient();
    TelnetClient(const TelnetClient &) = delete;
    TelnetClient &operator=(const TelnetClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // ---- Policy. Empty sets refuse everything with WONT / DONT. ----
    std::set<int> will_options;                // DO x is answered WILL x
    std::set<int> do_options;                  // WILL x is answered DO x
    std::vector<std::string> ttypes{"xterm"};  // one per TTYPE SEND; the last one repeats
    std::string tspeed = "38400,38400";
    std::string xdisploc = "client.example:0";
    std::vector<std::pair<std::string, std::string>> environ_vars;  // ENVIRON IS contents
    int cols = 80, rows = 24;
    bool auto_answer = true;

    // Refuses everything; accepts what a common interactive client accepts.
    void refuse_everything();
    void accept_common();

    // ---- Traffic ----
    bool send(std::string_view bytes);
    // Waits up to wait_ms for input and processes one read. Returns bytes read, 0 on
    // time-out, -1 at end of file or error.
    int read_once(int wait_ms);
    // Processes input until end of file or timeout_ms. True when the peer closed.
    bool wait_closed(int timeout_ms);
    // Processes input until none has come for quiet_ms (or the peer closed). Returns the
    // size of raw then: where whatever comes next begins.
    size_t read_until_quiet(int quiet_ms);
    // Closes our side.
    void close_socket();

    // Waits until `pattern` appears in data (or raw) at or after the stream's cursor, then
    // moves the cursor past it. Fails with the expected bytes and the bytes got.
    ::testing::AssertionResult expect_data(std::string_view pattern, int timeout_ms);
    ::testing::AssertionResult expect_raw(std::string_view pattern, int timeout_ms);
    // Waits until a received command equals `command` (e.g. tn::cmd(tn::WILL, tn::ECHO)),
    // searching from the command cursor.
    ::testing::AssertionResult expect_command(std::string_view command, int timeout_ms);
    // Waits until `count` data bytes past the data cursor have arrived.
    ::testing::AssertionResult expect_data_bytes(size_t count, int timeout_ms);

    // Waits for the last offer of the server's opening, IAC WILL ECHO, answered by the policy.
    ::testing::AssertionResult complete_opening(int timeout_ms);

    std::string raw;                    // every byte received
    std::string data;                   // received data, IAC IAC undoubled, commands removed
    std::vector<std::string> commands;  // each received command or suboption, as bytes
    std::string sent;                   // every byte sent
    // Offsets in raw of the bytes that came with TCP's urgent mark. Like real clients the
    // socket keeps urgent data in line (SO_OOBINLINE).
    std::vector<size_t> urgent_marks;
    size_t raw_cursor = 0, data_cursor = 0, command_cursor = 0;

    // Every received command, escaped, for messages.
    std::string commands_text() const;

  private:
    void process(const char *p, size_t n);
    void on_command(const std::string &c);
    void on_suboption(const std::string &body);
    ::testing::AssertionResult expect_in(std::string &stream, size_t &cursor,
                                         std::string_view pattern, int timeout_ms,
                                         const char *what);

    int fd_;
    enum { S_DATA, S_IAC, S_VERB, S_SB, S_SB_IAC } state_ = S_DATA;
    char verb_ = 0;
    std::string sb_;
    size_t ttype_index_ = 0;
    std::array<bool, 256> local_{};   // we perform the option
    std::array<bool, 256> remote_{};  // the server performs it
};

}  // namespace korvind_test
