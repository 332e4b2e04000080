// The confinement of the unprivileged processes of a session: the network child, the one
// process that reads what the client sends, and the resolver, the one that reads the
// name servers' answers about the peer. Each gets an unprivileged user, no capability, no
// supplementary group, no_new_privs, not dumpable, small resource limits, descriptors 1
// and 2 on /dev/null, a read-only view of the few files it reads (Landlock, where the
// kernel has it) and a filter of the system calls and arguments it makes. A call outside
// the filter kills the process outright; the monitor sees SIGSYS in the wait status.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "common/channel.h"
#include "common/common.h"
#include "common/network_child_filter.h"  // generated at build time
#include "common/paths.h"
#include "common/resolver_filter.h"  // generated at build time

namespace korvind {

namespace {

// ---- Landlock ------------------------------------------------------------------------
// The kernel's headers of the build may be older than the kernel the daemon runs on: the
// rights of later ABI versions are spelt out here, and each is handled only when the
// running kernel's ABI has it.
constexpr std::uint64_t FS_READ_FILE = 1ULL << 2;
constexpr std::uint64_t FS_READ_DIR = 1ULL << 3;
constexpr std::uint64_t FS_ABI1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr std::uint64_t FS_REFER = 1ULL << 13;       // ABI 2
constexpr std::uint64_t FS_TRUNCATE = 1ULL << 14;    // ABI 3
constexpr std::uint64_t FS_IOCTL_DEV = 1ULL << 15;   // ABI 5
constexpr std::uint64_t NET_TCP = 3;                 // ABI 4: bind and connect
constexpr std::uint64_t SCOPE_ALL = 3;               // ABI 6: abstract sockets, signals

struct RulesetAttributes {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

struct PathBeneath {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
} __attribute__((packed));

constexpr int RULE_PATH_BENEATH = 1;
constexpr unsigned CREATE_RULESET_VERSION = 1U << 0;

// What each process may read; everything else of the file system is out of its sight,
// the devices (/dev/ptmx), the login records and the home directories included.
constexpr const char *network_child_view[] = {
    // the terminal database, and its library, which ld.so finds through its cache
    "/etc/terminfo",
    "/lib/terminfo",
    "/usr/share/terminfo",
    "/usr/lib",
    "/lib",
    "/lib64",
    "/etc/ld.so.cache",
    // the banner: the issue file, and the local time of its %d
    PATH_ISSUE_NET,
    "/etc/localtime",
    "/usr/share/zoneinfo",
#ifdef KORVIND_SANITIZE
    // the sanitizers' runtime reads its own mappings
    "/proc",
#endif
};
constexpr const char *resolver_view[] = {
    // the resolver's configuration, /etc/hosts and the name service modules
    "/etc",  "/usr/lib", "/lib", "/lib64", "/run/systemd/resolve",
#ifdef KORVIND_SANITIZE
    "/proc",
#endif
};

long landlock_abi() {
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
}

// nullptr when the view is in place, or when the kernel has no Landlock (the monitor says
// so, see landlock_available); else the step that failed.
template <std::size_t N>
const char *restrict_file_system(const char *const (&view)[N]) {
    const long abi = landlock_abi();
    if (abi < 1) return nullptr;
    RulesetAttributes attributes{FS_ABI1, 0, 0};
    std::size_t size = sizeof attributes.handled_access_fs;
    if (abi >= 2) attributes.handled_access_fs |= FS_REFER;
    if (abi >= 3) attributes.handled_access_fs |= FS_TRUNCATE;
    if (abi >= 4) {
        attributes.handled_access_net = NET_TCP;
        size = offsetof(RulesetAttributes, scoped);
    }
    if (abi >= 5) attributes.handled_access_fs |= FS_IOCTL_DEV;
    if (abi >= 6) {
        attributes.scoped = SCOPE_ALL;
        size = sizeof attributes;
    }
    const int ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
    if (ruleset < 0) return "landlock_create_ruleset";
    for (const char *path : view) {
        const int fd = open(path, O_PATH | O_CLOEXEC);
        if (fd < 0) continue;  // not on this system: nothing to allow
        struct stat st {};
        const bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        PathBeneath rule{directory ? FS_READ_FILE | FS_READ_DIR : FS_READ_FILE, fd};
        const long added = syscall(SYS_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &rule, 0);
        close(fd);
        if (added != 0) {
            close(ruleset);
            return "landlock_add_rule";
        }
    }
    const long restricted = syscall(SYS_landlock_restrict_self, ruleset, 0);
    close(ruleset);
    return restricted == 0 ? nullptr : "landlock_restrict_self";
}

// ---- The rest ------------------------------------------------------------------------

// None left effective, permitted, inheritable or ambient.
const char *clear_capabilities() {
    (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0) return "capset";
    return nullptr;
}

const char *take_identity(const ChildIdentity &identity) {
    if (!identity.change) return nullptr;
    if (setgroups(0, nullptr) != 0) return "setgroups";
    if (setresgid(identity.gid, identity.gid, identity.gid) != 0) return "setresgid";
    // With no user id 0 left the kernel clears the permitted and effective sets.
    if (setresuid(identity.uid, identity.uid, identity.uid) != 0) return "setresuid";
    if (setuid(0) == 0 || geteuid() != identity.uid) {  // no way back to root
        errno = EPERM;
        return "setuid";
    }
    return nullptr;
}

// Hard limits as well as soft ones: the process can lower them further, never raise them.
const char *limit_resources(rlim_t open_files) {
    const struct rlimit files { open_files, open_files };
    const struct rlimit none { 0, 0 };
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) return "setrlimit(RLIMIT_NOFILE)";
    if (setrlimit(RLIMIT_FSIZE, &none) != 0) return "setrlimit(RLIMIT_FSIZE)";
    if (setrlimit(RLIMIT_CORE, &none) != 0) return "setrlimit(RLIMIT_CORE)";
    return nullptr;
}

// The daemon's 1 and 2 may be the system log's stream (a journal that believes a
// priority prefix) or the socket itself; the process writes to neither.
const char *quiet_standard_descriptors() {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return "/dev/null";
    for (int target = 1; target <= 2; ++target)
        if (null != target && dup2(null, target) < 0) return "dup2";
    if (null > 2) close(null);
    return nullptr;
}

// The program was compiled from the allowlist at build time (filter/generate.cpp):
// building it at run time cost each session about 0.4 ms.
const char *install_filter(const sock_filter *program_text, std::size_t length) {
    struct sock_fprog program {};
    program.len = static_cast<unsigned short>(length);
    program.filter = const_cast<struct sock_filter *>(program_text);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return "seccomp";
    return nullptr;
}

// The steps every confined process takes, up to its own view and filter.
const char *drop_privileges(const ChildIdentity &identity, rlim_t open_files) {
    if (const char *failed = take_identity(identity)) return failed;
    // The bounding set is left as it is: with no_new_privs set and exec refused by the
    // filter, nothing can give the process a capability again, and emptying the set takes
    // one call per capability (about 60 us on every session).
    if (const char *failed = clear_capabilities()) return failed;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "PR_SET_NO_NEW_PRIVS";
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return "PR_SET_DUMPABLE";
    if (const char *failed = quiet_standard_descriptors()) return failed;
    return limit_resources(open_files);
}

}  // namespace

IdentityLookup look_up_child_identity(const char *user, ChildIdentity &identity) {
    identity = ChildIdentity{};
    if (geteuid() != 0) return IdentityLookup::found;
    const struct passwd *pw = getpwnam(user);
    if (pw == nullptr) return IdentityLookup::missing;
    // A separation user that is root in all but name would separate nothing.
    if (pw->pw_uid == 0) return IdentityLookup::root;
    identity.change = true;
    identity.uid = pw->pw_uid;
    identity.gid = pw->pw_gid;
    return IdentityLookup::found;
}

bool landlock_available() { return landlock_abi() >= 1; }

const char *confine_network_child(const ChildIdentity &identity) {
    if (const char *failed = drop_privileges(identity, NETWORK_CHILD_OPEN_FILES)) return failed;
    if (const char *failed = restrict_file_system(network_child_view)) return failed;
    return install_filter(network_child_filter, std::size(network_child_filter));
}

const char *confine_resolver(const ChildIdentity &identity) {
    if (const char *failed = drop_privileges(identity, RESOLVER_OPEN_FILES)) return failed;
    if (const char *failed = restrict_file_system(resolver_view)) return failed;
    return install_filter(resolver_filter, std::size(resolver_filter));
}

}  // namespace korvind
