// What comes before the relay loop's first pass: the server's own offers, the
// descriptors and signals the loop needs, and the banner text it relays first.
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/channel.h"
#include "common/codes.h"
#include "common/common.h"
#include "common/signals.h"
#include "network/banner/banner.h"
#include "network/output/output.h"
#include "network/relay/relay.h"
#include "network/session/session.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"

namespace korvind {

void make_opening_offers() {
    load_slc_defaults();
    if (!local_on(TELOPT_SGA)) send_will(TELOPT_SGA, Origin::request);
    send_do(TELOPT_ECHO, Origin::request);
    send_do(TELOPT_NAWS, Origin::request);
    send_will(TELOPT_STATUS, Origin::request);
    flow_mode = 1;
    send_do(TELOPT_LFLOW, Origin::request);

    while (remote_changing(TELOPT_NAWS)) ttloop();
    if (remote_wanted(TELOPT_ECHO)) {
        if (remote_on(TELOPT_NAWS))
            while (remote_changing(TELOPT_ECHO)) ttloop();
        if (remote_wanted(TELOPT_ECHO)) {
            if (diag_flags & DIAG_OPTIONS) net_out_printf("kv: simulating recv\r\n");
            recv_will(TELOPT_ECHO);
        }
    }
    if (!local_on(TELOPT_ECHO)) send_will(TELOPT_ECHO, Origin::request);
}

void set_up_relay_descriptors(int net, int pty) {
    set_packet_mode(pty);
    net_receive();  // input read during the waits but not decoded yet
    set_nonblocking(net);
    set_nonblocking(pty);
    int on = 1;
    (void)setsockopt(net, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);

    (void)install_signal(SIGTSTP, SIG_IGN);
    (void)install_signal(SIGTTOU, SIG_IGN);
}

void settle_local_host() {
    if (local_host_settled) return;
    const ChannelMessage m = await_notice(MonitorNotice::host_name);
    const ChannelText &name = m.host_name.name;
    const std::size_t n = std::min<std::size_t>(name.length, local_host.size() - 1);
    std::memcpy(local_host.data(), name.bytes, n);
    local_host[n] = '\0';
    local_host_settled = true;
}

const char *banner_text() {
    settle_local_host();
    if (client_variable("USER") != nullptr) show_banner = false;
    prepare_banner_host(nullptr, local_host.data());
    if (show_banner) expand_banner(BANNER_TEMPLATE);
    if (diag_flags & DIAG_REPORT) net_out_printf("kv: Entering processing loop\r\n");
    return banner_buf.data();
}

}  // namespace korvind
