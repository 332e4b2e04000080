// The confinement of the network child, the one process that reads what the client
// sends: an unprivileged user, no capability, no supplementary group, no_new_privs, not
// dumpable, and a filter that lets through only the system calls the relay, the opening
// negotiation, the banner and the terminal database need. Anything else stops the child
// with SIGSYS; the monitor logs the call and ends the session.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

#include "platform/network_child_filter.h"  // generated at build time
#include "platform/platform.h"

namespace korvind {

namespace {

// A call outside the filter: the monitor learns its number, then the child ends by the
// signal itself (the handler has reset itself, so one more call that the filter never
// allows is fatal).
extern "C" void report_violation(int, siginfo_t *info, void *) {
    ChannelMessage message{};
    message.kind = ChannelMessage::VIOLATION;
    message.number[0] = info->si_syscall;
    if (const int channel = network_child_channel(); channel >= 0)
        (void)send(channel, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)syscall(SYS_execve, nullptr, nullptr, nullptr);
    _exit(1);  // not reached
}

const char *install_filter() {
    struct sigaction sa {};
    sa.sa_sigaction = report_violation;
    // SA_RESETHAND is the sign bit of the int sa_flags.
    sa.sa_flags = static_cast<int>(SA_SIGINFO | SA_RESETHAND | SA_NODEFER);
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSYS, &sa, nullptr) != 0) return "sigaction(SIGSYS)";

    // The program was compiled from the allowlist at build time (filter/generate.cpp):
    // building it at run time cost each session about 0.4 ms.
    struct sock_fprog program {};
    program.len = static_cast<unsigned short>(std::size(network_child_filter));
    program.filter = const_cast<struct sock_filter *>(network_child_filter);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return "seccomp";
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
    // The bounding set is left as it is: with no_new_privs set and exec refused by the
    // filter, nothing can give the child a capability again, and emptying the set takes
    // one call per capability (about 60 us on every session).
    if (const char *failed = clear_capabilities()) return failed;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "PR_SET_NO_NEW_PRIVS";
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return "PR_SET_DUMPABLE";
    return install_filter();
}

}  // namespace korvind
