// The relay loop: the server's opening offers, then bytes both ways between the socket
// and the pty master, TELNET-decoded from the client and TELNET-escaped to it.
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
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
#include "network/trace/trace.h"

namespace korvind {
namespace {

// What the program on the pty wrote, as read from the master: byte 0 of each read is the
// packet-mode control byte.
std::array<std::uint8_t, BULK_IN_SIZE> program_output{};
// Into program_output, or into banner_buf while the banner is relayed.
const std::uint8_t *program_output_next = program_output.data();
std::size_t program_output_count = 0;
// The control byte of a status packet that the extra read after a trailing CR brought,
// 0 when none: the relay loop acts on it where it would have read it, once net_out has
// drained, so a flush never purges bytes that were read before it.
std::uint8_t pty_status_pending = 0;
// Set once the monitor says the login front end (its child, not this process's) has
// ended; the loop then drains what the front end left in the pty and ends the session.
bool front_end_exited = false;

// A monitor that has gone leaves nobody to start or end the session for.
void take_monitor_news() {
    if (front_end_exited) return;
    ChannelMessage m{};
    const int got = channel_receive(monitor_channel(), m, false);
    if (got == 0 || got == -1) end_without_records(0, nullptr);
    if (got == 1 && m.kind == kind_of(MonitorNotice::front_end_ended)) front_end_exited = true;
}

// True once the front end has ended. Asked of the channel itself, not only when select
// reports it: a master that keeps reporting EIO never lets the loop wait.
bool front_end_gone() {
    take_monitor_news();
    return front_end_exited;
}

// Acts on the packet-mode control byte of one pty read (decode_pty_control).
void pty_control(std::uint8_t control) {
    const PtyControl act = decode_pty_control(control, remote_on(TELOPT_LFLOW));
    if (act.purge_and_mark) {
        purge_net_output();
        queue_data_mark();
    }
    if (act.reply_length > 0) net_out_put(act.reply.data(), act.reply_length);
}

// True while no trace reports the reads and flushes: the loop may then read larger blocks
// and write plain runs straight from the input buffers. The traces keep the 1024-byte
// blocks and the flushes they count.
bool bulk_mode() { return (diag_flags & ~DIAG_EXERCISE) == 0; }
std::size_t pty_read_size() { return bulk_mode() ? program_output.size() : IN_SIZE; }

// A read of the pty that ended with a CR says nothing yet about the byte after it: the
// LF of a CR LF may already wait in the pty. Reads the pty again at once, without
// waiting, and leaves what came pending from program_output. A status packet (it comes alone)
// is kept in pty_status_pending: the bytes copied so far came before it.
void read_pty_after_cr(const std::uint8_t *&p, std::size_t &left) {
    const ssize_t r = read(pty_fd, program_output.data(), pty_read_size());
    if (r <= 0) return;  // nothing there (EAGAIN), or what the next read will report
    pty_status_pending = program_output[0];
    p = program_output.data() + 1;
    left = static_cast<std::size_t>(r - 1);
}

// Acts on a status packet kept by read_pty_after_cr once everything read before it has
// left net_out, which is where the loop would have read it.
void act_on_pending_pty_status() {
    if (pty_status_pending == 0 || !net_out.empty() || program_output_count > 0) return;
    const std::uint8_t control = pty_status_pending;
    pty_status_pending = 0;
    pty_control(control);
}

// Copies the program's pending output into net_out, encoded (encode_program_output),
// never past the 1024 mark. A CR that ends a read of the pty says nothing yet about the
// byte after it: the pty is read again at once for it.
void copy_program_output() {
    const std::size_t room = net_out.room_before(OUT_MARK);
    if (program_output_count == 0 || room < 2) return;
    std::uint8_t *const out = net_out.space();
    const bool binary_out = local_on(TELOPT_BINARY);
    std::size_t n = 0;
    const std::uint8_t *p = program_output_next;
    std::size_t left = program_output_count;
    const bool from_pty =
        p > program_output.data() && p <= program_output.data() + program_output.size();
    while (left > 0) {
        const OutputEncoding step =
            encode_program_output({p, left}, {out + n, room - n}, binary_out);
        p += step.taken;
        left -= step.taken;
        n += step.queued;
        if (!step.cr_needs_follower) break;
        if (from_pty && pty_status_pending == 0) read_pty_after_cr(p, left);
        const OutputEncoding follower = follow_cr({p, left}, out[n]);
        p += follower.taken;
        left -= follower.taken;
        n += follower.queued;
    }
    program_output_next = p;
    program_output_count = left;
    net_out.added(n);
}

// Plain pty output (no IAC, no CR unless BINARY) needs no escaping: with nothing queued
// in net_out ahead of it, it is sent from program_output itself, without the copy into net_out.
// False when the socket took less than offered; the rest stays pending in program_output.
bool send_program_output_direct() {
    if (!bulk_mode() || program_output_count == 0 || !net_out.empty() || net_out.marked())
        return true;
    const std::size_t run =
        plain_run_length({program_output_next, program_output_count}, local_on(TELOPT_BINARY));
    if (run == 0) return true;
    const std::size_t sent = net_write_direct(program_output_next, run);
    program_output_next += sent;
    program_output_count -= sent;
    return sent == run;
}

// The same for client input: a run that decoding would hand over unchanged goes from
// net_in to the pty in one write, without the copy into pty_out, while pty_out is empty.
// False when the pty took less than offered; the rest stays in net_in.
bool write_net_input_direct() {
    if (!bulk_mode() || !pty_out.empty()) return true;
    const std::size_t run = plain_input_run();
    if (run == 0) return true;
    const std::size_t written = pty_write_direct(net_in.data() + net_in_next, run);
    net_in_next += written;
    net_in_count -= written;
    return written == run;
}

// The writes of one pass, after its reads. Queued bytes are written at once rather than a
// select later: a descriptor that cannot take them answers EAGAIN and they stay queued.
// A direct write the descriptor took only in part leaves the rest pending, and the step
// after it waits for the next pass.
void write_what_was_read() {
    // Program output goes out directly only in a pass without client input, which could
    // abort it; otherwise it is queued behind what net_out holds.
    if (net_in_count > 0 || send_program_output_direct()) copy_program_output();
    // Client input is decoded before the flush, so that an abort output in it drops what
    // is queued for the client, the traces of the read that brought it too.
    if (net_in_count > 0 && write_net_input_direct()) net_receive();
    if (!net_out.empty()) netflush();
    // Once more after the flush, for input that waited for room in net_out.
    if (net_in_count > 0 && write_net_input_direct()) net_receive();
    if (!pty_out.empty()) ptyflush();
}

// The front end has gone and the slave is closed: hand the client what is still queued
// (bounded by the drain deadline), then end the session.
[[noreturn]] void finish_session(int net, long deadline) {
    while (program_output_count > 0 || !net_out.empty() || pty_status_pending != 0) {
        act_on_pending_pty_status();
        copy_program_output();
        const long left = deadline - monotonic_ms();
        if (left <= 0) break;
        struct pollfd pfd = {net, POLLOUT, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        if (pfd.revents & POLLOUT) netflush();
    }
    leave_session();
}

// What the loop carries from one pass to the next.
struct LoopState {
    long drain_deadline = 0;  // set once the front end has ended
    // The slave was closed while the front end still runs: the master reports EIO at
    // once on every read, so it is left out of the read set for a moment each time.
    bool pty_hung_up = false;
    // A side whose last read delivered a full buffer most likely has more: the next time
    // it is to be read, it is read at once instead of asking select (also after waiting
    // for the other side to take what it delivered), a bounded number of times in a row
    // so that the other side and urgent data are still polled regularly.
    int eager_passes = 0;
    bool net_had_data = false;
    bool pty_had_data = false;
};

constexpr int EAGER_PASSES = 16;

struct Ready {
    fd_set in, out, except;
};

// Builds the descriptor sets of one pass and waits on them (or, reading a busy side
// again, does not wait). Returns select's result.
int wait_for_work(int net, int pty, LoopState &st, Ready &r) {
    FD_ZERO(&r.in);
    FD_ZERO(&r.out);
    FD_ZERO(&r.except);
    if (!net_out.empty() || program_output_count > 0)
        FD_SET(net, &r.out);
    else if (!st.pty_hung_up)
        FD_SET(pty, &r.in);
    if (!pty_out.empty()) {
        FD_SET(pty, &r.out);
    } else if (net_in_count > 0) {
        // Input waits either for pty room or, for a command's reply, for net_out room;
        // in the second case the socket's write readiness wakes us.
        if (!net_receive_waits_for_net_out()) FD_SET(pty, &r.out);
    } else {
        FD_SET(net, &r.in);
    }
    if (!synch_pending) FD_SET(net, &r.except);
    const int channel = monitor_channel();
    if (!front_end_exited) FD_SET(channel, &r.in);

    // Diagnostics count every select-driven read, so they keep the plain loop.
    const bool eager =
        st.eager_passes < EAGER_PASSES && !front_end_exited &&
        !(diag_flags & (DIAG_REPORT | DIAG_NETDATA)) &&
        ((st.net_had_data && FD_ISSET(net, &r.in)) || (st.pty_had_data && FD_ISSET(pty, &r.in)));
    if (eager) {
        ++st.eager_passes;
        // The monitor's news waits for the next real wait: asking the channel on every
        // eager pass would cost a receive per read of a bulk transfer.
        FD_CLR(channel, &r.in);
        if (!st.net_had_data) FD_CLR(net, &r.in);
        if (!st.pty_had_data) FD_CLR(pty, &r.in);
        FD_ZERO(&r.out);
        FD_ZERO(&r.except);
        if (FD_ISSET(net, &r.in)) st.net_had_data = false;
        if (FD_ISSET(pty, &r.in)) st.pty_had_data = false;
        return 1;
    }
    st.eager_passes = 0;

    struct timespec timeout {};
    struct timespec *limit = nullptr;
    if (st.pty_hung_up) {
        timeout.tv_nsec = 50 * 1000000L;
        limit = &timeout;
        st.pty_hung_up = false;
    } else if (st.drain_deadline != 0) {
        const long left = st.drain_deadline - monotonic_ms();
        if (left <= 0) leave_session();
        timeout = timespec_from_ms(left);
        limit = &timeout;
    }
    return pselect(std::max({net, pty, channel}) + 1, &r.in, &r.out, &r.except, limit, nullptr);
}

// One read of client input into net_in. False at end of file or on an error.
bool read_network(int net, LoopState &st) {
    // A classic block of 1024: decoding stops once fewer than two bytes of room are left
    // in pty_out, so its last byte waits in net_in until the pty has taken the rest. In
    // bulk mode a larger block is read: its plain runs go to the pty without pty_out.
    const std::size_t want = bulk_mode() && pty_out.empty() ? net_in.size() : IN_SIZE;
    const ssize_t got = read(net, net_in.data(), want);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {  // nothing read yet
        net_in_count = 0;
    } else if (got <= 0) {
        return false;
    } else {
        net_in_count = static_cast<std::size_t>(got);
        net_in_next = 0;
        st.net_had_data = net_in_count == want || net_in_count >= IN_SIZE;
    }
    if (diag_flags & (DIAG_REPORT | DIAG_NETDATA))
        net_out_printf("kv: netread %zu chars\r\n", net_in_count);
    if (diag_flags & DIAG_NETDATA) trace_data("nd", {net_in.data() + net_in_next, net_in_count});
    return true;
}

// One read of the pty master into program_output. False at end of file or on an error other
// than EAGAIN and EIO; does not return once the front end is gone and the slave closed.
bool read_pty(int net, int pty, LoopState &st) {
    const std::size_t want = pty_read_size();
    const ssize_t got = read(pty, program_output.data(), want);
    if (got < 0 && (errno == EAGAIN || errno == EIO)) {
        // EIO: no process holds the slave open any more.
        const bool slave_gone = errno == EIO;
        program_output_count = 0;
        if (slave_gone) {
            if (front_end_gone())
                finish_session(
                    net, st.drain_deadline ? st.drain_deadline : monotonic_ms() + DRAIN_LIMIT_MS);
            st.pty_hung_up = true;
        }
        return true;
    }
    if (got <= 0) return false;
    program_output_count = static_cast<std::size_t>(got);
    pty_control(program_output[0]);
    // The master hands over at most what its line discipline holds (4 kB on Linux), so
    // a read of a full classic block counts as busy even when the buffer is larger.
    st.pty_had_data = program_output_count == want || program_output_count >= IN_SIZE;
    program_output_count--;
    program_output_next = program_output.data() + 1;
    return true;
}

}  // namespace

void reset_relay() {
    program_output_next = program_output.data();
    program_output_count = 0;
    pty_status_pending = 0;
    front_end_exited = false;
}

std::size_t program_output_pending() { return program_output_count; }

ProgramOutputView program_output_view() {
    return {program_output_next, program_output_count, program_output.data(),
            program_output.size()};
}

void relay_loop(int net, int pty) {
    // select cannot watch a descriptor at or past FD_SETSIZE; setting one in an fd_set
    // would write past it.
    const int channel = monitor_channel();
    if (net < 0 || net >= FD_SETSIZE || pty < 0 || pty >= FD_SETSIZE || channel < 0 ||
        channel >= FD_SETSIZE)
        fatal_error(net, "Descriptor out of range for select");
    make_opening_offers();
    set_up_relay_descriptors(net, pty);
    const char *banner = banner_text();
    program_output_next = reinterpret_cast<const std::uint8_t *>(banner);
    program_output_count = std::strlen(banner);

    LoopState st;

    for (;;) {
        if (front_end_exited && st.drain_deadline == 0)
            st.drain_deadline = monotonic_ms() + DRAIN_LIMIT_MS;
        act_on_pending_pty_status();

        Ready r;
        const int ready = wait_for_work(net, pty, st, r);
        if (ready < 0) {
            if (errno != EINTR) sleep(5);
            continue;
        }
        if (ready == 0) continue;

        if (FD_ISSET(channel, &r.in)) take_monitor_news();
        if (FD_ISSET(net, &r.except)) synch_pending = true;
        if (FD_ISSET(net, &r.in) && !read_network(net, st)) {
            note_session_end(ChildEnd::client_closed);
            break;
        }
        if (FD_ISSET(pty, &r.in) && !read_pty(net, pty, st)) break;

        write_what_was_read();
    }
    leave_session();
}

}  // namespace korvind
