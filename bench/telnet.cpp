// The client's answers to the server's negotiation: refuse every option of our own, let
// the server echo and suppress go-ahead, refuse everything else it offers.
#include <sys/socket.h>

#include "bench.h"

namespace bench {

bool TelnetStream::answer(std::uint8_t verb, std::uint8_t option) {
    const std::uint8_t reply[3] = {IAC, verb, option};
    std::size_t sent = 0;
    while (sent < sizeof reply) {
        const ssize_t n = send(fd_, reply + sent, sizeof reply - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            struct pollfd pfd = {fd_, POLLOUT, 0};
            if (poll(&pfd, 1, 1000) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool TelnetStream::on_command(std::uint8_t verb, std::uint8_t option) {
    ++commands_;
    switch (verb) {
        case DO:  // we perform nothing, window size included
            return answer(WONT, option);
        case DONT:  // already off
            return true;
        case WILL:
            if (remote_on_[option]) return true;
            if (option == OPT_ECHO || option == OPT_SGA) {
                remote_on_[option] = true;
                return answer(DO, option);
            }
            return answer(DONT, option);
        case WONT:
            if (!remote_on_[option]) return true;
            remote_on_[option] = false;
            return answer(DONT, option);
    }
    return true;
}

}  // namespace bench
