// A connection of the daemon's own for tests of the protocol engine: a real pty pair
// (the master as pty_fd, the slave kept open and raw), one end of a socket pair as
// net_fd with the other end as the client, and every process-wide record of the engine
// back at its start value.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "engine_records.h"
#include "global.h"

namespace korvind_test {

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

class EngineSession : public ::testing::Test {
  protected:
    int slave = -1;
    int peer = -1;

    void SetUp() override {
        using namespace korvind;
        alarm(30);
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        struct termios raw {};
        ASSERT_EQ(tcgetattr(slave, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
        pty_fd = master;

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        net_fd = sv[0];
        peer = sv[1];

        reset_engine_records();
        std::strcpy(local_host.data(), "korvhost");
        for (const char *name : {"TERM", "DISPLAY", "USER", "LOGNAME", "POSIXLY_CORRECT", "HOME"})
            unsetenv(name);
    }

    void TearDown() override {
        using namespace korvind;
        close(pty_fd);
        close(slave);
        if (net_fd >= 0) close(net_fd);
        if (peer >= 0) close(peer);
        alarm(0);
    }

    // One read's worth of client input, ready for the decoder.
    static void load_input(const std::string &input) {
        using namespace korvind;
        ASSERT_LE(input.size(), net_in.size());
        std::memcpy(net_in.data(), input.data(), input.size());
        net_in_next = 0;
        net_in_count = static_cast<int>(input.size());
    }

    // What net_out holds, unsent.
    static std::string queued() {
        using namespace korvind;
        return std::string(reinterpret_cast<const char *>(net_out.data() + net_out_back),
                           net_out_front - net_out_back);
    }
};

}  // namespace korvind_test
