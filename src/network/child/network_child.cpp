// The network child: everything that reads the client (the opening negotiation,
// terminal-type discovery, the relay and its traces) runs here, unprivileged and
// confined, and asks the monitor over the channel for the one thing it may not do
// itself: start the front end.
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "common/signals.h"
#include "network/child/child.h"
#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/session.h"
#include "network/session/state.h"

namespace korvind {

namespace {

[[noreturn]] void child_fails(const char *what) {
    const int err = errno;
    session_log(LOG_ERR, "network child: %s: %s", what, std::strerror(err));
    errno = err;
    fatal_syserror(net_fd, what);
}

// Hands the monitor the variables the front end is to inherit, in their order, and the
// terminal settings for the slave, and waits until the front end runs.
void request_launch() {
    const int channel = monitor_channel();
    const char *value = nullptr;
    for (std::size_t k = 0;; ++k) {
        const int number = client_variable_at(k, &value);
        if (number < 0) break;
        ChannelMessage m = message_of(kind_of(ChildRequest::set_variable));
        m.set_variable.variable = number;
        set_channel_text(m.set_variable.value, value, std::strlen(value));
        if (!channel_send(channel, m)) child_fails("channel");
    }
    ChannelMessage m = message_of(kind_of(ChildRequest::launch));
    m.launch = LaunchRequest{client_cols, client_rows, launch_speed(client_tspeed),
                             launch_speed(client_rspeed)};
    if (!channel_send(channel, m)) child_fails("channel");
    settle_local_host();  // the monitor sends it before LAUNCHED
    (void)await_notice(MonitorNotice::launched);
}

}  // namespace

void network_child_main(const NetworkChildStart &start) {
    set_monitor_channel(start.channel);
    install_relay_room();
    closelog();  // the child logs through the monitor
    // The monitor forked with the stop signals held off: from here on they end the
    // child's part of the session, and the monitor closes the rest.
    for (int sig : STOP_SIGNALS) (void)install_signal(sig, leave_session_on_signal);
    const sigset_t stops = stop_signals();
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    give_up_controlling_tty();
    // The opening's bound counts from here; the socket's send timeout it sets is an
    // option the filter does not allow.
    start_opening_clock();
    if (const char *failed = confine_network_child(start.identity)) child_fails(failed);
    // The records hold their start values; only the cursors are set. Resetting the whole
    // records would write every byte of the buffers and make them private dirty memory of
    // each session before any of it is used.
    pty_out.clear();
    net_in_next = 0;
    net_out.clear();
    // The local name comes from the monitor once its resolver has it; the opening need
    // not wait for it (the first AYT or the banner does).
    local_host_settled = false;

    // The first requests leave at once, with the flush ttloop would make, so that the
    // answers travel while the rest of the opening is set up.
    request_terminal_information();
    flush_ahead_of_ttloop();
    await_terminal_information();
    set_client_variable("TERM",
                        term_type && terminal_name_acceptable(term_type) ? term_type : "network");
    request_launch();
    freeze_environment();
    relay_loop(net_fd, pty_fd);
}

}  // namespace korvind
