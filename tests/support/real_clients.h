// Real TELNET clients from the distribution (inetutils telnet, PuTTY's plink) driven
// through a pty, a loopback relay that records what each side sends, and a reader that
// turns recorded TELNET bytes into commands and readable text.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvind_test {

// One of the interactive clients under test.
struct RealClient {
    const char *name;    // "telnet" or "plink"
    const char *binary;  // absolute path of the installed program
    const char *package;
    // The command line a person would type to reach 127.0.0.1:port, logging in as user
    // when user is not empty.
    std::vector<std::string> command(int port, const std::string &user) const;
};

const RealClient &inetutils_telnet();
const RealClient &putty_plink();

// The child side of a client start: a clean environment with the given TERM, a HOME of
// its own (so no personal configuration of the machine is read), a plain PATH, and
// DISPLAY when display is not empty.
bool client_environment(const std::string &term, const std::string &home,
                        const std::string &display, std::string &why);

// Forwards one connection from a port of its own to 127.0.0.1:target and records every
// byte each way, in a thread of its own. Closing either side half-closes the other.
class TcpRelay {
  public:
    TcpRelay() = default;
    ~TcpRelay();
    TcpRelay(const TcpRelay &) = delete;
    TcpRelay &operator=(const TcpRelay &) = delete;

    ::testing::AssertionResult start(int target_port);
    int port() const { return port_; }
    // Stops forwarding and closes every socket (also done by the destructor).
    void stop();

    std::string from_client() const;
    std::string from_server() const;
    // True once both directions have ended.
    bool finished() const;

  private:
    void run();

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = -1;
    int target_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string from_client_, from_server_;
    bool finished_ = false;
};

// What a TELNET stream holds, in order: each command (three bytes for a negotiation, the
// whole IAC SB ... IAC SE for a suboption, two bytes for the others) and runs of data.
struct TelnetItem {
    bool command;       // false: data
    std::string bytes;  // the command as sent, or the data with IAC IAC undoubled
};
std::vector<TelnetItem> split_telnet(const std::string &stream);

// Only the commands of a stream.
std::vector<std::string> telnet_commands(const std::string &stream);

// A command in words, e.g. "WILL TTYPE", "SB NAWS 80x24", "SB TTYPE IS \"VT100\"".
std::string describe_command(const std::string &command);
// Every command of a stream in words, one per line, data runs shown by their length.
std::string describe_stream(const std::string &stream);

// The negotiation the daemon owes the client's commands: for every option the daemon
// refuses (whatever it does not know), a WILL of the client must be answered by DONT and
// never by DO, a DO by WONT and never by WILL; no option may be negotiated over and over
// (a loop). Returns every breach found, in words; an empty list when none.
std::vector<std::string> negotiation_faults(const std::string &from_client,
                                            const std::string &from_server);

}  // namespace korvind_test
