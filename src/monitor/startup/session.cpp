// Per-connection set-up between the accepted connection and the relay loop.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/channel.h"
#include "common/common.h"
#include "common/global.h"
#include "monitor/admission/admission.h"
#include "monitor/exits/exits.h"
#include "monitor/platform/platform.h"
#include "monitor/startup/startup.h"
#include "monitor/terminal/terminal.h"

namespace korvind {

namespace {

// Copies at most 63 characters; the last byte is always the terminator. Only the local
// name is ever cut: the peer's name is used whole or not at all.
void copy_host(std::array<char, HOST_NAME_SIZE> &to, const char *from) {
    std::strncpy(to.data(), from, to.size() - 1);
    to[to.size() - 1] = '\0';
}

// The peer as one IPv4 or IPv6 address; a mapped IPv4 address counts as IPv4.
struct PeerAddress {
    int family = AF_UNSPEC;
    unsigned char bytes[16] = {};
    socklen_t length = 0;
};

PeerAddress peer_address(const struct sockaddr_storage &peer) {
    PeerAddress a;
    if (peer.ss_family == AF_INET) {
        const auto &sin = reinterpret_cast<const struct sockaddr_in &>(peer);
        a.family = AF_INET;
        a.length = 4;
        std::memcpy(a.bytes, &sin.sin_addr, 4);
    } else if (peer.ss_family == AF_INET6) {
        const auto &sin6 = reinterpret_cast<const struct sockaddr_in6 &>(peer);
        if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
            a.family = AF_INET;
            a.length = 4;
            std::memcpy(a.bytes, sin6.sin6_addr.s6_addr + 12, 4);
        } else {
            a.family = AF_INET6;
            a.length = 16;
            std::memcpy(a.bytes, &sin6.sin6_addr, 16);
        }
    }
    return a;
}

// True when a forward lookup of name gives back the peer's address. Whoever controls
// the reverse zone of an address can claim any name for it; only a name that also
// resolves to the address is trusted into the login records.
bool name_resolves_to(const char *name, const PeerAddress &a) {
    struct addrinfo hints {};
    hints.ai_family = a.family;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0) return false;
    bool found = false;
    for (const struct addrinfo *ai = list; ai && !found; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && a.family == AF_INET) {
            const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
            found = std::memcmp(&sin->sin_addr, a.bytes, 4) == 0;
        } else if (ai->ai_family == AF_INET6 && a.family == AF_INET6) {
            const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(ai->ai_addr);
            found = std::memcmp(&sin6->sin6_addr, a.bytes, 16) == 0;
        }
    }
    freeaddrinfo(list);
    return found;
}

}  // namespace

void kernel_local_host() {
    (void)gethostname(local_host.data(), local_host.size());
    local_host[local_host.size() - 1] = '\0';
}

void resolve_local_host() {
    kernel_local_host();
    if (const struct hostent *hp = gethostbyname(local_host.data()); hp && hp->h_name)
        copy_host(local_host, hp->h_name);
}

bool confirmed_peer_name(const struct sockaddr_storage &peer) {
    const PeerAddress a = peer_address(peer);
    if (a.family == AF_UNSPEC) return false;
    // A confirmed name that does not fit whole is not used: cut, it is a name nobody
    // confirmed, and its end may be a domain of the peer's choosing
    // ("x.trusted.example" from "x.trusted.example.attacker.example").
    const struct hostent *hp = gethostbyaddr(a.bytes, a.length, a.family);
    if (hp && hp->h_name && std::strlen(hp->h_name) < peer_host.size() &&
        name_resolves_to(hp->h_name, a)) {
        copy_host(peer_host, hp->h_name);
        return true;
    }
    return false;
}

void numeric_peer_host(const struct sockaddr_storage &peer) {
    const PeerAddress a = peer_address(peer);
    if (a.family == AF_UNSPEC) {
        copy_host(peer_host, "unknown");
        return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.family, a.bytes, text, sizeof text);
    copy_host(peer_host, text);
}

void resolve_peer_host(const struct sockaddr_storage &peer) {
    if (!confirmed_peer_name(peer)) numeric_peer_host(peer);
}

NetworkChildStart session_start(const struct sockaddr_storage &peer) {
    // Before a pty, a child or a byte of the client: a refused peer costs nothing more.
    admit_connection(peer, net_fd);
    pty_fd = allocate_pty();
    if (pty_fd < 0) fatal_error(net_fd, "All network ports in use");

    // The environment is reset before the fork, in both processes' copies: the child's
    // decoding adds DISPLAY and the client's variables, the monitor's check of the
    // child's requests adds them again.
    reset_environment();
    return serve_separated(peer);
}

}  // namespace korvind
