// The channel between the monitor and the network child: a socket pair of sequenced
// packets, each one message of one fixed size, so a message is read whole or not at all
// and the monitor never parses a length it did not choose.
#include "common/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvind {

bool open_channel(int ends[2]) {
    return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0;
}

void set_channel_text(ChannelText &to, const char *text, std::size_t length) {
    to.length = static_cast<std::uint32_t>(std::min(length, sizeof to.bytes - 1));
    std::memcpy(to.bytes, text, to.length);
}

bool channel_send(int fd, const ChannelMessage &message) {
    ssize_t n;
    do {
        n = send(fd, &message, sizeof message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof message);
}

int channel_receive(int fd, ChannelMessage &message, bool wait) {
    ssize_t n;
    do {
        // MSG_TRUNC: the packet's whole length, so a longer one is told from an exact one.
        n = recv(fd, &message, sizeof message, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    // A peer that closed with messages of ours unread leaves ECONNRESET: closed all the same.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
    if (n < 0 && errno == EAGAIN) return -2;
    return n == static_cast<ssize_t>(sizeof message) ? 1 : -1;
}

}  // namespace korvind
