// The network child's channel to the monitor, its log through it, and its ends: the
// monitor writes the log lines and the records, the child only says what it knows.
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>

#include "network/session/session.h"

namespace korvind {

namespace {

int channel_end = -1;
volatile std::sig_atomic_t session_end_noted = 0;

// One LOG message, formatted straight into its text.
__attribute__((format(printf, 2, 0))) void send_log(int priority, const char *format,
                                                    va_list args) {
    ChannelMessage message = message_of(kind_of(ChildRequest::log));
    message.log.priority = priority;
    ChannelText &line = message.log.line;
    const int length = std::vsnprintf(line.bytes, sizeof line.bytes, format, args);
    // vsnprintf reports what the whole line would take; the text holds what fit.
    line.length = static_cast<std::uint32_t>(
        std::min(static_cast<std::size_t>(std::max(length, 0)), sizeof line.bytes - 1));
    (void)channel_send(channel_end, message);
}

}  // namespace

void set_monitor_channel(int fd) { channel_end = fd; }
int monitor_channel() { return channel_end; }

void session_log(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    send_log(priority, format, args);
    va_end(args);
}

void end_without_records(int priority, const char *format, ...) {
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        send_log(priority, format, args);
        va_end(args);
    }
    _exit(1);
}

ChannelMessage await_notice(MonitorNotice notice) {
    ChannelMessage m{};
    if (channel_receive(channel_end, m, true) != 1 || m.kind != kind_of(notice))
        end_without_records(0, nullptr);
    return m;
}

void note_session_end(ChildEnd how) { session_end_noted = static_cast<std::int32_t>(how); }

void leave_session() {
    if (session_end_noted != 0) {
        ChannelMessage m = message_of(kind_of(ChildRequest::session_end));
        m.session_end.how = session_end_noted;
        (void)send(channel_end, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    _exit(CHILD_EXIT_CLEANUP);
}

extern "C" void leave_session_on_signal(int) { leave_session(); }

void decoder_panic(int state) {
    char text[48];
    const int n = std::snprintf(text, sizeof text, "korvind: panic state=%d\n", state);
    if (n > 0) (void)!write(STDOUT_FILENO, text, static_cast<std::size_t>(n));
    end_without_records(LOG_ERR, "%s", text);
}

}  // namespace korvind
