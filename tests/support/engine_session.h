// A connection of the daemon's own for tests of the protocol engine, the network child's
// side: a real pty pair (the master as pty_fd, the slave kept open and raw), one end of a
// socket pair as net_fd with the other end as the client, a fake monitor on the channel,
// and every process-wide record of the engine back at its start value.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "common/common.h"
#include "engine_records.h"
#include "fake_monitor.h"
#include "monitor/terminal/terminal.h"
#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"
#include "queue_view.h"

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
    // The child's side runs against this; a session's end is said to it.
    FakeMonitor monitor;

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
        // The inherited environment gives way to the front end's, as at a session's start.
        reset_environment();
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
        net_in_count = input.size();
    }

    // One read's worth of client input through the decoder, all of it decoded.
    static void client_sends(const std::string &input) {
        load_input(input);
        korvind::net_receive();
        EXPECT_EQ(korvind::net_in_count, 0u);
    }

    // Everything the client has received once net_out is flushed out.
    std::string client_receives() {
        using namespace korvind;
        for (int i = 0; i < 100 && !net_out.empty(); ++i) netflush();
        EXPECT_TRUE(net_out.empty());
        std::string got;
        char buf[4096];
        for (;;) {
            struct pollfd p {
                peer, POLLIN, 0
            };
            if (poll(&p, 1, 50) != 1) break;
            const ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // The pty's attributes as the slave side sees them.
    struct termios slave_modes() {
        struct termios t {};
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        return t;
    }

    // What pty_out holds, unwritten.
    static std::string pty_queued() { return unsent_text(korvind::pty_out); }

    // What net_out holds, unsent.
    static std::string queued() { return unsent_text(korvind::net_out); }
};

}  // namespace korvind_test
