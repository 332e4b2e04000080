// The urgent mark, in one place: the packet-mode control byte that asks for it, the
// purge of the client's queue (which walks its TELNET items and keeps the commands), and
// IAC DM queued with its DM byte as the mark that netflush sends urgent.
#include "common/codes.h"
#include "network/output/output.h"
#include "network/session/state.h"
#include "network/telnet/telnet.h"
#include "network/terminal/terminal.h"

namespace korvind {

PtyControl decode_pty_control(std::uint8_t control, bool remote_flow_control) {
    PtyControl act;
    act.purge_and_mark = (control & PTY_PKT_FLUSHWRITE) != 0;
    if (remote_flow_control && (control & PTY_PKT_STOP)) {
        act.reply = {IAC,          SB,
                     TELOPT_LFLOW, static_cast<std::uint8_t>((control & PTY_PKT_DOSTOP) ? 1 : 0),
                     IAC,          SE};
        act.reply_length = act.reply.size();
    }
    return act;
}

void purge_net_output() { net_out.purge(); }

void queue_data_mark() {
    constexpr std::uint8_t mark[] = {IAC, DM};
    net_out_put(mark, sizeof mark);
    net_out.mark_last();
}

}  // namespace korvind
