// The confinement of the network child, the one process that reads what the client
// sends: an unprivileged user, no capability, no supplementary group, no_new_privs, not
// dumpable, and a filter that lets through only the system calls the relay, the opening
// negotiation, the banner and the terminal database need. Anything else stops the child
// with SIGSYS; the monitor logs the call and ends the session.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/platform.h"

namespace korvind {

namespace {

// What the child needs, and why:
constexpr int allowed_calls[] = {
    // the relay and the opening: the socket, the pty master and the channel
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(readv),
    SCMP_SYS(writev),
    SCMP_SYS(recvfrom),
    SCMP_SYS(sendto),
    SCMP_SYS(recvmsg),
    SCMP_SYS(sendmsg),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(select),
    SCMP_SYS(pselect6),
    // terminal modes, packet mode, window size and urgent mark of the descriptors it holds
    SCMP_SYS(ioctl),
    SCMP_SYS(fcntl),
    SCMP_SYS(setsockopt),
    SCMP_SYS(getsockopt),
    // the banner's system name and the terminal database's files and library, read only
    // (openat is narrowed below)
    SCMP_SYS(uname),
    SCMP_SYS(close),
    SCMP_SYS(fstat),
    SCMP_SYS(newfstatat),
    SCMP_SYS(statx),
    SCMP_SYS(lseek),
    SCMP_SYS(pread64),
    SCMP_SYS(access),
    SCMP_SYS(faccessat),
    SCMP_SYS(faccessat2),
    SCMP_SYS(getuid),
    SCMP_SYS(geteuid),
    SCMP_SYS(getgid),
    SCMP_SYS(getegid),
    // memory, the loader's mappings included
    SCMP_SYS(brk),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mprotect),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    SCMP_SYS(futex),
    // signals, time, the pause of a fatal report and the end
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(getpid),
    SCMP_SYS(wait4),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
#ifdef KORVIND_SANITIZE
    // the sanitizers' runtime: its reports, stack and thread bookkeeping
    SCMP_SYS(sigaltstack),
    SCMP_SYS(sched_yield),
    SCMP_SYS(prlimit64),
    SCMP_SYS(getrlimit),
    SCMP_SYS(readlink),
    SCMP_SYS(gettid),
    SCMP_SYS(prctl),
#endif
};

int channel_for_report = -1;

// A call outside the filter: the monitor learns its number, then the child ends by the
// signal itself (the handler has reset itself, so one more call that the filter never
// allows is fatal).
extern "C" void report_violation(int, siginfo_t *info, void *) {
    ChannelMessage message{};
    message.kind = ChannelMessage::VIOLATION;
    message.number[0] = info->si_syscall;
    if (channel_for_report >= 0)
        (void)send(channel_for_report, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)syscall(SYS_execve, nullptr, nullptr, nullptr);
    _exit(1);  // not reached
}

const char *install_filter() {
    struct sigaction sa {};
    sa.sa_sigaction = report_violation;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSYS, &sa, nullptr) != 0) return "sigaction(SIGSYS)";
    channel_for_report = network_child_channel();

    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_TRAP);
    if (filter == nullptr) return "seccomp_init";
    int rc = 0;
    for (int call : allowed_calls)
        if (rc == 0) rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    // Files only for reading: no write access, no creation, no truncation.
    constexpr scmp_datum_t write_flags = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;
    if (rc == 0)
        rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                              SCMP_A2(SCMP_CMP_MASKED_EQ, write_flags, O_RDONLY));
    if (rc == 0) rc = seccomp_load(filter);
    seccomp_release(filter);
    if (rc != 0) {
        errno = -rc;
        return "seccomp";
    }
    return nullptr;
}

// Every capability out of the bounding set; it takes CAP_SETPCAP, so a daemon started
// by a user keeps a bounding set it cannot use anyway.
const char *drop_bounding_set() {
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM) return "PR_CAPBSET_DROP";
    return nullptr;
}

// None left effective, permitted, inheritable or ambient.
const char *clear_capabilities() {
    (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0) return "capset";
    return nullptr;
}

}  // namespace

bool look_up_child_identity(const char *user, ChildIdentity &identity) {
    identity = ChildIdentity{};
    if (geteuid() != 0) return true;
    const struct passwd *pw = getpwnam(user);
    if (pw == nullptr || pw->pw_uid == 0) return false;
    identity.change = true;
    identity.uid = pw->pw_uid;
    identity.gid = pw->pw_gid;
    return true;
}

const char *confine_network_child(const ChildIdentity &identity) {
    if (const char *failed = drop_bounding_set()) return failed;
    if (identity.change) {
        if (setgroups(0, nullptr) != 0) return "setgroups";
        if (setresgid(identity.gid, identity.gid, identity.gid) != 0) return "setresgid";
        // With no user id 0 left the kernel clears the permitted and effective sets.
        if (setresuid(identity.uid, identity.uid, identity.uid) != 0) return "setresuid";
        if (setuid(0) == 0 || geteuid() != identity.uid) {  // no way back to root
            errno = EPERM;
            return "setuid";
        }
    }
    if (const char *failed = clear_capabilities()) return failed;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "PR_SET_NO_NEW_PRIVS";
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return "PR_SET_DUMPABLE";
    return install_filter();
}

}  // namespace korvind
