/*
 * Starts TELNET clients in a controlled environment, records their conversation with a server and
 * judges the recording. TcpRelay sits between the two: its thread forwards bytes and appends them
 * to one string for each direction, which the test reads under the same mutex. split_telnet cuts
 * such a string into commands and data runs, and the describing functions and negotiation_faults
 * build on its items. The reading functions keep no state, so they work on a finished recording as
 * well as on a partial one.
 */
#include "real_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "process.h"
#include "sandbox.h"

namespace korvind_test {

namespace {

// WILL to DONT are consecutive, which the range tests and the index verb - WILL below rely on.
// Bytes are cast to unsigned char before comparing because a signed char holding 255 would read as
// -1.
constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

// command() chooses the argument order by the name field, so changing "plink" here means changing
// it there too.
const RealClient kTelnet{"telnet", "/usr/bin/telnet", "inetutils-telnet"};
const RealClient kPlink{"plink", "/usr/bin/plink", "putty-tools"};

std::string option_name(int option) {
    static const std::map<int, const char *> names{{0, "BINARY"},    {1, "ECHO"},
                                                   {3, "SGA"},       {5, "STATUS"},
                                                   {6, "TM"},        {18, "LOGOUT"},
                                                   {24, "TTYPE"},    {31, "NAWS"},
                                                   {32, "TSPEED"},   {33, "LFLOW"},
                                                   {34, "LINEMODE"}, {35, "XDISPLOC"},
                                                   {36, "ENVIRON"},  {37, "AUTHENTICATION"},
                                                   {38, "ENCRYPT"},  {39, "NEW-ENVIRON"}};
    auto it = names.find(option);
    return it != names.end() ? it->second : std::to_string(option);
}

std::string in_quotes(const std::string &text) {
    std::string out(1, '"');
    out += escape_bytes(text);
    out += '"';
    return out;
}

// Suboption data after the option code, with the framing IAC SE taken off and IAC IAC
// undoubled.
std::string suboption_data(const std::string &command) {
    std::string out;
    // The shortest complete suboption, IAC SB option IAC SE, has 5 bytes: end becomes 3, where the
    // loop starts, and the data is empty.
    size_t end = command.size() >= 5 ? command.size() - 2 : command.size();
    for (size_t i = 3; i < end; ++i) {
        out += command[i];
        if (static_cast<unsigned char>(command[i]) == IAC && i + 1 < end &&
            static_cast<unsigned char>(command[i + 1]) == IAC)
            ++i;
    }
    return out;
}

// Splits the data at the code bytes 0 to 3 and quotes the text between them. For option 39, the
// byte 0, "USER", the byte 1 and "guest" come out as VAR "USER" VALUE "guest"; for option 36 the
// same bytes would read VALUE "USER" VAR "guest".
std::string describe_environ(int option, const std::string &data) {
    // The codes differ between the two environment options: NEW-ENVIRON has VAR 0 and
    // VALUE 1; the old one is used here with VAR 1 and VALUE 0.
    const bool old = option == 36;
    std::string out;
    std::string text;
    // Empty text prints nothing, so a variable with an empty value ends in the bare word VALUE.
    auto flush_text = [&] {
        if (!text.empty()) {
            out += ' ';
            out += in_quotes(text);
        }
        text.clear();
    };
    for (size_t i = 0; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c <= 3) {
            flush_text();
            const char *word = c == 2            ? "ESC"
                               : c == 3          ? "USERVAR"
                               : (c == 1) == old ? "VAR"
                                                 : "VALUE";
            out += std::string(" ") + word;
            // The byte after ESC is literal: it goes into the text even when its value is 0 to 3
            // and would otherwise start a new field.
            if (c == 2 && i + 1 < data.size()) text += data[++i];
        } else {
            text += data[i];
        }
    }
    flush_text();
    return out;
}

}  // namespace

std::vector<std::string> RealClient::command(int port, const std::string &user) const {
    std::vector<std::string> argv{binary};
    if (std::strcmp(name, "plink") == 0) {
        argv.insert(argv.end(), {"-telnet", "-P", std::to_string(port)});
        if (!user.empty()) argv.insert(argv.end(), {"-l", user});
        argv.push_back("127.0.0.1");
    } else {
        if (!user.empty()) argv.insert(argv.end(), {"-l", user});
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
    }
    return argv;
}

const RealClient &inetutils_telnet() { return kTelnet; }
const RealClient &putty_plink() { return kPlink; }

bool client_environment(const std::string &term, const std::string &home,
                        const std::string &display, std::string &why) {
    if (clearenv() != 0) {
        why = "clearenv failed";
        return false;
    }
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("HOME", home.c_str(), 1);
    setenv("TERM", term.c_str(), 1);
    // Keeps the client's messages untranslated, so that expected text does not depend on the
    // machine's locale.
    setenv("LANG", "C", 1);
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    return true;
}

// ---- TcpRelay ----

TcpRelay::~TcpRelay() { stop(); }

::testing::AssertionResult TcpRelay::start(int target_port) {
    target_ = target_port;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return ::testing::AssertionFailure() << "socket: " << strerror(errno);
    // The port stays 0, which lets the kernel pick a free one; getsockname then reads back which
    // it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 1) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return ::testing::AssertionFailure() << "relay listen: " << strerror(errno);
    port_ = ntohs(a.sin_port);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << "pipe: " << strerror(errno);
    // The thread reads target_, listen_fd_ and stop_pipe_ without the lock, so they must be set
    // before it starts.
    thread_ = std::thread([this] { run(); });
    return ::testing::AssertionSuccess();
}

// The order matters: wake the thread, join it, and only then close the descriptors it polls, whose
// numbers could otherwise be reused under it. Setting them to -1 makes a second call, such as the
// destructor's, do nothing. The recordings stay readable afterwards.
void TcpRelay::stop() {
    if (thread_.joinable()) {
        (void)!write(stop_pipe_[1], "x", 1);
        thread_.join();
    }
    for (int *fd : {&listen_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

std::string TcpRelay::from_client() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return from_client_;
}

std::string TcpRelay::from_server() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return from_server_;
}

// Stays false when forwarding was ended by stop or by the deadline, or when no connection was
// made.
bool TcpRelay::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

void TcpRelay::run() {
    // Bounded: nothing in a test lasts a minute.
    const long long deadline = monotonic_ms() + 60000;
    pollfd accept_wait[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (poll(accept_wait, 2, 100) >= 0) {
        // A byte in the stop pipe ends the wait even if a client has just arrived.
        if (accept_wait[1].revents || monotonic_ms() > deadline) return;
        if (accept_wait[0].revents) break;
    }
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // The server is contacted only once a client is there. If that fails, the client sees its
    // connection close and nothing is recorded.
    int server = connect_loopback(target_, 5000);
    if (server < 0) {
        close(client);
        return;
    }
    // Urgent data (the daemon's data mark) is passed on in line.
    int one = 1;
    // Without this option read would skip the urgent byte, and both the client and the recording
    // would miss it.
    setsockopt(server, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    int fds[2] = {client, server};
    bool open_side[2] = {true, true};
    while ((open_side[0] || open_side[1]) && monotonic_ms() < deadline) {
        // poll ignores a negative descriptor. A side that has ended must be masked this way, or
        // its end of file would be reported in every round and the loop would spin.
        pollfd p[3] = {{open_side[0] ? client : -1, POLLIN, 0},
                       {open_side[1] ? server : -1, POLLIN, 0},
                       {stop_pipe_[0], POLLIN, 0}};
        if (poll(p, 3, 100) < 0 && errno != EINTR) break;
        if (p[2].revents) break;
        for (int side = 0; side < 2; ++side) {
            if (!open_side[side] || !p[side].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[side], buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // End of file or an error closes only this direction. Shutting down the other socket's
            // write half passes the end on, while bytes can still flow the opposite way.
            if (n <= 0) {
                open_side[side] = false;
                shutdown(fds[1 - side], SHUT_WR);
                continue;
            }
            {
                // Recorded before it is sent, so once a peer reacts to some bytes they are already
                // in the recording. The lock is not held during send, which may block and would
                // keep the test's readers waiting.
                std::lock_guard<std::mutex> lock(mutex_);
                (side == 0 ? from_client_ : from_server_).append(buf, static_cast<size_t>(n));
            }
            // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed peer into an error instead of a SIGPIPE that would end the test process.
            for (ssize_t done = 0; done < n;) {
                ssize_t w =
                    send(fds[1 - side], buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                done += w;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = !open_side[0] && !open_side[1];
    }
    close(client);
    close(server);
}

// ---- Reading TELNET streams ----

std::vector<TelnetItem> split_telnet(const std::string &s) {
    std::vector<TelnetItem> items;
    // Extends the current data run and opens a new one only at the start or after a command, so an
    // undoubled IAC does not split a run.
    auto data = [&](char c) {
        if (items.empty() || items.back().command) items.push_back({false, ""});
        items.back().bytes += c;
    };
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c != IAC) {
            data(s[i++]);
            continue;
        }
        // A lone IAC at the end of the stream is kept as a one-byte command, which
        // describe_command reports as cut short.
        if (i + 1 >= s.size()) {
            items.push_back({true, s.substr(i)});
            break;
        }
        unsigned char verb = static_cast<unsigned char>(s[i + 1]);
        if (verb == IAC) {
            data(s[i]);
            i += 2;
        } else if (verb >= WILL && verb <= DONT) {
            // substr stops at the end of the stream, so a negotiation cut off there has two bytes.
            // Users of the items therefore check for a size of 3 before reading the option.
            items.push_back({true, s.substr(i, 3)});
            i += 3;
        } else if (verb == SB) {
            size_t j = i + 2;
            // Looks for the closing IAC SE and steps over each IAC together with the byte after
            // it. In 255 255 240 the first two bytes are one escaped data byte, so the 240 is data
            // and does not end the suboption.
            while (j + 1 < s.size() && !(static_cast<unsigned char>(s[j]) == IAC &&
                                         static_cast<unsigned char>(s[j + 1]) == SE)) {
                if (static_cast<unsigned char>(s[j]) == IAC) ++j;  // IAC IAC inside
                ++j;
            }
            // An unterminated suboption takes the rest of the stream.
            size_t end = j + 1 < s.size() ? j + 2 : s.size();
            items.push_back({true, s.substr(i, end - i)});
            i = end;
        } else {
            items.push_back({true, s.substr(i, 2)});
            i += 2;
        }
    }
    return items;
}

std::vector<std::string> telnet_commands(const std::string &stream) {
    std::vector<std::string> out;
    for (const auto &item : split_telnet(stream))
        if (item.command) out.push_back(item.bytes);
    return out;
}

std::string describe_command(const std::string &c) {
    if (c.size() < 2) return "IAC (cut short)";
    unsigned char verb = static_cast<unsigned char>(c[1]);
    static const char *verbs[] = {"WILL", "WONT", "DO", "DONT"};
    // A negotiation cut to two bytes fails the size test and falls through to the number form,
    // such as "IAC 251".
    if (verb >= WILL && verb <= DONT && c.size() == 3)
        return std::string(verbs[verb - WILL]) + " " +
               option_name(static_cast<unsigned char>(c[2]));
    if (verb != SB) {
        static const std::map<int, const char *> names{
            {241, "NOP"}, {242, "DM"}, {243, "BRK"}, {244, "IP"}, {245, "AO"},
            {246, "AYT"}, {247, "EC"}, {248, "EL"},  {249, "GA"}, {240, "SE"}};
        auto it = names.find(verb);
        return it != names.end() ? it->second : "IAC " + std::to_string(verb);
    }
    if (c.size() < 3) return "SB (empty)";
    int option = static_cast<unsigned char>(c[2]);
    std::string data = suboption_data(c);
    std::string out = "SB " + option_name(option);
    // Width and height are two bytes each, high byte first: 1 44 0 50 gives 1 * 256 + 44 = 300 and
    // 50, shown as "300x50". Data of another length is printed as quoted bytes at the end.
    if (option == 31 && data.size() == 4) {
        auto u = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
        return out + " " + std::to_string(u(0) * 256 + u(1)) + "x" +
               std::to_string(u(2) * 256 + u(3));
    }
    if (data.empty()) return out;
    unsigned char q = static_cast<unsigned char>(data[0]);
    std::string rest = data.substr(1);
    // In these options the first data byte is a qualifier and not part of the value. One without a
    // name is shown by number, so 9 becomes "<9>".
    if (option == 24 || option == 32 || option == 35 || option == 36 || option == 39) {
        const char *qualifier = q == 0 ? "IS" : q == 1 ? "SEND" : q == 2 ? "INFO" : nullptr;
        out += qualifier ? std::string(" ") + qualifier : " <" + std::to_string(q) + ">";
        if (option == 36 || option == 39) return out + describe_environ(option, rest);
        return rest.empty() ? out : out + " " + in_quotes(rest);
    }
    return out + " " + in_quotes(data);
}

std::string describe_stream(const std::string &stream) {
    std::string out;
    for (const auto &item : split_telnet(stream)) {
        if (item.command)
            out += "  " + describe_command(item.bytes) + "   [" + escape_bytes(item.bytes) + "]\n";
        else
            out += "  (" + std::to_string(item.bytes.size()) + " data bytes)\n";
    }
    return out;
}

std::vector<std::string> negotiation_faults(const std::string &from_client,
                                            const std::string &from_server) {
    // What the daemon takes up: as an option the client performs, and as one it performs
    // itself. TIMING MARK and LOGOUT have answers of their own and are left out.
    auto accepted_will = [](int o) {
        // The two lists differ because each direction is negotiated separately: a client's WILL 24
        // is accepted here, while its DO 24 is not in the next list and must get a WONT.
        return o == 0 || o == 1 || o == 3 || o == 6 || o == 24 || o == 31 || o == 32 || o == 33 ||
               o == 35 || o == 36;
    };
    auto accepted_do = [](int o) {
        return o == 0 || o == 1 || o == 3 || o == 5 || o == 6 || o == 18;
    };
    std::vector<std::string> faults;
    const auto client = telnet_commands(from_client);
    const auto server = telnet_commands(from_server);
    // Looks through the whole server recording regardless of order, so one DONT answers every
    // repeated WILL for that option.
    auto server_sent = [&](unsigned char verb, int option) {
        for (const auto &c : server)
            if (c.size() == 3 && static_cast<unsigned char>(c[1]) == verb &&
                static_cast<unsigned char>(c[2]) == option)
                return true;
        return false;
    };
    for (const auto &c : client) {
        if (c.size() != 3) continue;
        unsigned char verb = static_cast<unsigned char>(c[1]);
        int option = static_cast<unsigned char>(c[2]);
        // The two checks are independent. WILL NEW-ENVIRON answered only by DO adds two faults,
        // the missing DONT and the wrong DO.
        if (verb == WILL && !accepted_will(option)) {
            if (!server_sent(DONT, option))
                faults.push_back("client's WILL " + option_name(option) + " got no DONT");
            if (server_sent(DO, option))
                faults.push_back("client's WILL " + option_name(option) + " was answered DO");
        }
        if (verb == DO && !accepted_do(option)) {
            if (!server_sent(WONT, option))
                faults.push_back("client's DO " + option_name(option) + " got no WONT");
            if (server_sent(WILL, option))
                faults.push_back("client's DO " + option_name(option) + " was answered WILL");
        }
    }
    // A loop shows as the same command sent again and again; the opening sends each offer
    // once, and SUPPRESS GO AHEAD may be offered a second time after a refusal.
    std::map<std::string, int> counts;
    // Counts by all three bytes, so DO and DONT for one option are separate entries. Two copies
    // are tolerated and the third makes a fault.
    for (const auto &c : server)
        if (c.size() == 3) ++counts[c];
    for (const auto &[c, n] : counts)
        if (n > 2) faults.push_back(describe_command(c) + " sent " + std::to_string(n) + " times");
    return faults;
}

}  // namespace korvind_test
