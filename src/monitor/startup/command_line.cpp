// Entry point: the command line and the connection on descriptor 0.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/channel.h"
#include "common/common.h"
#include "common/global.h"
#include "monitor/exits/exits.h"
#include "monitor/platform/platform.h"
#include "monitor/startup/startup.h"

namespace korvind {
namespace {

[[noreturn]] void usage() {
    std::fputs("Usage: korvind", stderr);
    std::fputs(" [-debug]", stderr);
    std::fputs(" [-D (options|report|exercise|netdata|ptydata)]\n\t", stderr);
    std::fputs(" [-h]", stderr);
    std::fputs(" [-n]", stderr);
    std::fputs(" [port]\n", stderr);
    refuse_to_start();
}

struct DiagWord {
    const char *word;
    std::uint8_t bits;
};
// "report" brings the option traces with it.
constexpr DiagWord diag_words[] = {
    {"report", DIAG_REPORT | DIAG_OPTIONS},
    {"exercise", DIAG_EXERCISE},
    {"netdata", DIAG_NETDATA},
    {"ptydata", DIAG_PTYDATA},
    {"options", DIAG_OPTIONS},
};

void parse_options(int argc, char **argv) {
    int ch;
    while ((ch = getopt(argc, argv, "d:a:e:lhnr:I:D:B:sS:a:X:")) != -1) {
        switch (ch) {
            case 'd':
                if (std::strcmp(optarg, "ebug") != 0) usage();
                debug_listen++;
                break;
            case 'D': {
                const DiagWord *found = nullptr;
                for (const DiagWord &w : diag_words)
                    if (std::strcmp(optarg, w.word) == 0) {
                        found = &w;
                        break;
                    }
                if (!found) usage();
                diag_flags |= found->bits;
                break;
            }
            case 'h':
                show_banner = false;
                break;
            case 'n':
                keepalive = false;
                break;
            case 'S':
                std::fprintf(stderr, "%s%s\n", "TOS option unavailable; ",
                             "-S flag not supported\n");
                break;
            case 'a':
            case 'e':
            case 'r':
            case 'I':
            case 'B':
            case 'X':
            case 'l':
            case 's': {
                const char letter[2] = {static_cast<char>(ch), '\0'};
                std::fprintf(stderr, "korvind: %s: unknown option\n", letter);
                usage();
            }
            default:
                usage();
        }
    }
}

// The port to listen on with -debug, in network byte order.
in_port_t debug_port(int operands, char **operand) {
    if (operands == 0) {
        const struct servent *sp = getservbyname("telnet", "tcp");
        if (!sp) {
            std::fputs("korvind: tcp/telnet: unknown service\n", stderr);
            refuse_to_start();
        }
        return static_cast<in_port_t>(sp->s_port);
    }
    if (const struct servent *sp = getservbyname(operand[0], "tcp"))
        return static_cast<in_port_t>(sp->s_port);
    const auto port = static_cast<std::uint16_t>(std::strtol(operand[0], nullptr, 10) & 0xffff);
    if (port == 0) {
        std::fprintf(stderr, "korvind: %s: bad port #\n", operand[0]);
        usage();
    }
    return htons(port);
}

// Listens on the port and accepts exactly one connection onto descriptor 0.
void accept_one_connection(in_port_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        std::perror("korvind: socket");
        refuse_to_start();
    }
    int on = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in listen_address {};
    listen_address.sin_family = AF_INET;
    listen_address.sin_addr.s_addr = htonl(INADDR_ANY);
    listen_address.sin_port = port;
    if (bind(s, reinterpret_cast<struct sockaddr *>(&listen_address), sizeof listen_address) < 0) {
        std::perror("bind");
        refuse_to_start();
    }
    if (listen(s, 1) < 0) {
        std::perror("listen");
        refuse_to_start();
    }
    socklen_t len = sizeof listen_address;
    int ns = accept(s, reinterpret_cast<struct sockaddr *>(&listen_address), &len);
    if (ns < 0) {
        std::perror("accept");
        refuse_to_start();
    }
    // With descriptor 0 closed at start the listener or the connection may already be
    // descriptor 0; never close the connection on the way.
    if (ns != 0) {
        (void)dup2(ns, 0);
        (void)close(ns);
    }
    if (s != 0) (void)close(s);
}

}  // namespace

NetworkChildStart monitor_main(int argc, char **argv) {
    close_inherited_descriptors();
    program_name = argv[0];

    parse_options(argc, argv);
    const int operands = argc - optind;
    char **operand = argv + optind;
    if (debug_listen == 0 && operands > 0) usage();
    if (debug_listen != 0 && operands > 1) usage();

    if (debug_listen != 0) accept_one_connection(debug_port(operands, operand));

    openlog("korvind", LOG_PID | LOG_ODELAY, LOG_DAEMON);

    // The peer's address; this is also the check that descriptor 0 is a connected socket.
    struct sockaddr_storage peer {};
    socklen_t peer_len = sizeof peer;
    if (getpeername(0, reinterpret_cast<struct sockaddr *>(&peer), &peer_len) < 0) {
        std::fprintf(stderr, "%s: ", program_name);
        std::perror("getpeername");
        refuse_to_start();
    }
    if (keepalive) {
        int on = 1;
        if (setsockopt(0, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
            syslog(LOG_WARNING, "setsockopt (SO_KEEPALIVE): %m");
    }
    net_fd = 0;
    // From here on a stop ends the session with its records, at every stage: the
    // cleanup knows what exists so far.
    end_session_on_stop_signals();
    return session_start(peer);
}

}  // namespace korvind
