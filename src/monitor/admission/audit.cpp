// The monitor's side of admission, and the audit lines: one syslog line for each
// connection served, its launch and its end, and one per network and minute for the
// refusals, all naming the peer by address and port so that a log tool can follow a
// peer across lines. The lines go to LOG_AUTH (on Debian /var/log/auth.log, and the
// journal of the unit), where an administrator looks for who logged in from where, as
// sshd's lines are: connection, launch and end at LOG_INFO, refusals and penalties at
// LOG_NOTICE, which a filter at the default level still keeps. Trouble with the table
// itself is the daemon's own and goes to LOG_DAEMON.
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/channel.h"
#include "common/common.h"
#include "common/global.h"
#include "common/paths.h"
#include "monitor/admission/admission.h"
#include "monitor/exits/exits.h"
#include "monitor/platform/platform.h"

namespace korvind {

namespace {

constexpr int AUDIT_INFO = LOG_AUTH | LOG_INFO;
constexpr int AUDIT_NOTICE = LOG_AUTH | LOG_NOTICE;
constexpr int TABLE_TROUBLE = LOG_DAEMON | LOG_WARNING;

// What the monitor knows of its one connection.
struct Connection {
    bool known = false;    // admit_connection has run
    bool counted = false;  // not exempt: the end is booked against the network
    Settings settings;
    Address peer;
    std::uint16_t port = 0;
    char peer_text[64] = {};
    ProcessId self;
    int slot = -1;
    long start_ms = 0;           // monotonic, for the duration
    std::time_t start_wall = 0;  // for the login record of this session, not an old one
};
Connection conn;

struct EndName {
    EndHow how;
    std::string_view name;
};
constexpr EndName END_NAMES[] = {
    {EndHow::logout, "logout"},
    {EndHow::client_closed, "client-closed"},
    {EndHow::network_ended, "network-ended"},
    {EndHow::front_end_ended, "front-end-ended"},
    {EndHow::opening_bound, "opening-bound"},
    {EndHow::opening_failed, "opening-failed"},
    {EndHow::stop_signal, "stop-signal"},
    {EndHow::refused, "refused"},
    {EndHow::child_ended, "child-ended"},
};

[[noreturn]] void settings_refuse(const SettingsError &err) {
    syslog(LOG_DAEMON | LOG_ERR, "settings: %s", err.text);
    // Under inetd descriptor 2 is the client's socket: the file's text is not the
    // client's business.
    struct stat st {};
    if (fstat(2, &st) == 0 && !S_ISSOCK(st.st_mode))
        std::fprintf(stderr, "korvind: %s\n", err.text);
    refuse_to_start();
}

void log_refusal(const AdmissionResult &r) {
    if (!r.log_refusal) return;
    char network[80];
    network_text(peer_network(conn.peer, conn.settings), network, sizeof network);
    char more[48] = "";
    if (r.suppressed > 0) (void)std::snprintf(more, sizeof more, " unlogged=%u", r.suppressed);
    if (r.verdict == Verdict::too_many)
        syslog(AUDIT_NOTICE, "refused peer=%s port=%u network=%s reason=too-many sessions=%u%s",
               conn.peer_text, conn.port, network, r.sessions, more);
    else
        syslog(AUDIT_NOTICE,
               "refused peer=%s port=%u network=%s reason=penalty seconds_left=%lld%s",
               conn.peer_text, conn.port, network,
               static_cast<long long>((r.penalty_left_ms + 999) / 1000), more);
}

// A name from the resolver, as a log word: nothing but what host names are made of.
void clean_word(const char *from, char *to, std::size_t size) {
    std::size_t n = 0;
    for (; from[n] != '\0' && n + 1 < size; ++n) {
        const char c = from[n];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':';
        to[n] = plain ? c : '?';
    }
    to[n] = '\0';
}

const char *line_of_session() {
    const char *path = line_name.data();
    if (std::strncmp(path, PATH_DEV, std::strlen(PATH_DEV)) != 0) return "";
    const char *name = path + std::strlen(PATH_DEV);
    return name[0] == '/' ? name + 1 : "";
}

}  // namespace

std::string_view end_how_name(EndHow how) {
    for (const EndName &e : END_NAMES)
        if (e.how == how) return e.name;
    return "unknown";
}

bool line_has_login(const char *utmp_path, const char *line, std::time_t not_before) {
    if (line[0] == '\0') return false;
    const int fd = open(utmp_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    struct utmp u {};
    // A utmp of a million entries is not a host's; the scan stops well before.
    for (int i = 0; i < 65536 && !found; ++i) {
        if (read(fd, &u, sizeof u) != static_cast<ssize_t>(sizeof u)) break;
        found = u.ut_type == USER_PROCESS && u.ut_user[0] != '\0' &&
                std::strncmp(u.ut_line, line, sizeof u.ut_line) == 0 &&
                u.ut_tv.tv_sec >= not_before;
    }
    close(fd);
    return found;
}

void admit_connection(const struct sockaddr_storage &peer, int fd) {
    conn = Connection{};
    SettingsError err;
    if (!load_settings(PATH_SETTINGS, conn.settings, err)) settings_refuse(err);
    conn.known = true;
    conn.start_ms = monotonic_ms();
    conn.start_wall = std::time(nullptr);
    conn.peer = address_of(peer, &conn.port);
    address_text(conn.peer, conn.peer_text, sizeof conn.peer_text);

    if (conn.peer.family != 0 && !peer_exempt(conn.peer, conn.settings)) {
        conn.counted = true;
        conn.self = this_process();
        const AdmissionResult r =
            table_admit(PATH_SESSION_TABLE, conn.peer, conn.settings, conn.self, boot_clock_ms());
        if (r.problem != nullptr)
            syslog(TABLE_TROUBLE, "session table %s: %s", PATH_SESSION_TABLE, r.problem);
        if (r.verdict == Verdict::too_many || r.verdict == Verdict::penalty) {
            log_refusal(r);
            fatal_error(fd, r.verdict == Verdict::too_many
                                ? "Too many sessions from your network"
                                : "Too many failed sessions from your network; try again later");
        }
        conn.slot = r.slot;
    }
}

void audit_connection() {
    const int fd = net_fd;
    struct sockaddr_storage local {};
    socklen_t length = sizeof local;
    Address local_address;
    std::uint16_t local_port = 0;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &length) == 0)
        local_address = address_of(local, &local_port);
    char local_text[64];
    address_text(local_address, local_text, sizeof local_text);
    syslog(AUDIT_INFO, "connection peer=%s port=%u local=%s local_port=%u%s", conn.peer_text,
           conn.port, local_text, local_port, conn.counted ? "" : " exempt=yes");
}

void audit_launch() {
    char name[HOST_NAME_SIZE] = "";
    // peer_host is the address's text unless the name was confirmed.
    char extra[HOST_NAME_SIZE + 8] = "";
    if (std::strncmp(peer_host.data(), conn.peer_text, peer_host.size()) != 0) {
        clean_word(peer_host.data(), name, sizeof name);
        (void)std::snprintf(extra, sizeof extra, " name=%s", name);
    }
    syslog(AUDIT_INFO, "launch peer=%s port=%u line=%s%s", conn.peer_text, conn.port,
           line_of_session(), extra);
}

SessionEnd session_end_now(EndHow how) {
    SessionEnd end;
    end.how = how;
    (void)std::snprintf(end.line, sizeof end.line, "%s", line_of_session());
    end.duration_ms = conn.known ? monotonic_ms() - conn.start_ms : 0;
    struct tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(net_fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >=
            offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        end.received = info.tcpi_bytes_received;
        end.sent = info.tcpi_bytes_acked;
        // The kernel counts the peer's FIN as a byte received; it carries no data. The
        // states after one (the kernel's numbers, which <linux/tcp.h> does not name):
        // TIME_WAIT 6, CLOSE_WAIT 8, LAST_ACK 9, CLOSING 11.
        const int state = info.tcpi_state;
        const bool fin_received = state == 6 || state == 8 || state == 9 || state == 11;
        if (fin_received && end.received > 0) --end.received;
    }
    end.logged_in = line_has_login(PATH_UTMP, end.line, conn.start_wall - 1);
    return end;
}

void audit_session_end(const SessionEnd &end) {
    syslog(AUDIT_INFO,
           "end peer=%s port=%u line=%s how=%.*s duration=%lld.%03lld received=%llu sent=%llu "
           "login=%s",
           conn.peer_text, conn.port, end.line[0] != '\0' ? end.line : "-",
           static_cast<int>(end_how_name(end.how).size()), end_how_name(end.how).data(),
           static_cast<long long>(end.duration_ms / 1000),
           static_cast<long long>(end.duration_ms % 1000),
           static_cast<unsigned long long>(end.received), static_cast<unsigned long long>(end.sent),
           end.logged_in ? "yes" : "no");
}

void record_session_outcome(bool logged_in) {
    if (!conn.counted) return;
    conn.counted = false;  // once
    table_release(PATH_SESSION_TABLE, conn.slot, conn.self);
    const char *problem = nullptr;
    const std::uint32_t penalty = table_note_end(PATH_SESSION_TABLE, conn.peer, logged_in,
                                                 conn.settings, boot_clock_ms(), &problem);
    if (problem != nullptr)
        syslog(TABLE_TROUBLE, "session table %s: %s", PATH_SESSION_TABLE, problem);
    if (penalty > 0) {
        char network[80];
        network_text(peer_network(conn.peer, conn.settings), network, sizeof network);
        syslog(AUDIT_NOTICE, "penalty network=%s seconds=%u peer=%s port=%u", network, penalty,
               conn.peer_text, conn.port);
    }
}

}  // namespace korvind
