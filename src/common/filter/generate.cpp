// Compiles the network child's system-call filter with libseccomp at build time and
// writes it out as a header of BPF instructions, which the daemon loads as it is. The
// allowlist is here and nowhere else. Anything outside it, or outside a call's argument
// rule, kills the whole process (no handler can catch it), and so does a call made for
// another architecture (int 0x80 on x86_64).
//
//   network_child_filter_generate network|resolver OUTPUT.h
#include <fcntl.h>
#include <linux/filter.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace {

// What the network child needs, and why:
constexpr int network_child_calls[] = {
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
    // the banner's system name and the terminal database's files and library, read only
    // (ioctl, fcntl, setsockopt and openat are allowed below, with their arguments pinned)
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
    // the C library's malloc seeds its cache key with it at the process's first allocation
    SCMP_SYS(getrandom),
    // signals (its own handlers and masks: kill, tgkill and the like are not here), time,
    // the pause of a fatal report and the end
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    // a call interrupted by a stop and a continue resumes through it
    SCMP_SYS(restart_syscall),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(getpid),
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

// What the resolver needs: the C library's name lookups (the files, the name servers
// over UDP and TCP, the kernel's address list for AI_ADDRCONFIG, the local resolver's
// socket), and the pipe to the monitor. Sockets are narrowed below.
constexpr int resolver_calls[] = {
    SCMP_SYS(read),          SCMP_SYS(write),
    SCMP_SYS(readv),         SCMP_SYS(writev),
    SCMP_SYS(recvfrom),      SCMP_SYS(sendto),
    SCMP_SYS(recvmsg),       SCMP_SYS(sendmsg),
    SCMP_SYS(sendmmsg),      SCMP_SYS(connect),
    SCMP_SYS(bind),          SCMP_SYS(getsockname),
    SCMP_SYS(getpeername),   SCMP_SYS(setsockopt),
    SCMP_SYS(getsockopt),    SCMP_SYS(poll),
    SCMP_SYS(ppoll),         SCMP_SYS(close),
    SCMP_SYS(fstat),         SCMP_SYS(newfstatat),
    SCMP_SYS(statx),         SCMP_SYS(lseek),
    SCMP_SYS(pread64),       SCMP_SYS(access),
    SCMP_SYS(faccessat),     SCMP_SYS(faccessat2),
    SCMP_SYS(uname),         SCMP_SYS(getuid),
    SCMP_SYS(geteuid),       SCMP_SYS(getgid),
    SCMP_SYS(getegid),       SCMP_SYS(getpid),
    SCMP_SYS(brk),           SCMP_SYS(mmap),
    SCMP_SYS(munmap),        SCMP_SYS(mprotect),
    SCMP_SYS(mremap),        SCMP_SYS(madvise),
    SCMP_SYS(futex),         SCMP_SYS(getrandom),
    SCMP_SYS(rt_sigaction),  SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),  SCMP_SYS(restart_syscall),
    SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday),
    SCMP_SYS(exit),          SCMP_SYS(exit_group),
#ifdef KORVIND_SANITIZE
    SCMP_SYS(sigaltstack),   SCMP_SYS(sched_yield),
    SCMP_SYS(prlimit64),     SCMP_SYS(getrlimit),
    SCMP_SYS(readlink),      SCMP_SYS(gettid),
    SCMP_SYS(prctl),
#endif
};

[[noreturn]] void die(const char *what, int rc) {
    std::fprintf(stderr, "network_child_filter_generate: %s failed (%d)\n", what, rc);
    std::exit(1);
}

// A comparison of argument `index` (SCMP_A0 .. SCMP_A5 leave the second datum to the
// compiler's zero, which clang's warnings do not accept).
constexpr scmp_arg_cmp arg(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
    return scmp_arg_cmp{index, op, a, b};
}

// One rule: the call is allowed when all of its argument comparisons hold.
void allow(scmp_filter_ctx filter, int call, std::initializer_list<scmp_arg_cmp> args) {
    const std::vector<scmp_arg_cmp> list(args);
    const int rc = seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call,
                                          static_cast<unsigned>(list.size()), list.data());
    if (rc != 0) die("seccomp_rule_add", rc);
}

}  // namespace

// Files only for reading: no write access, no creation, no truncation.
void allow_reading_files(scmp_filter_ctx filter) {
    constexpr scmp_datum_t write_flags = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;
    allow(filter, SCMP_SYS(openat), {arg(2, SCMP_CMP_MASKED_EQ, write_flags, O_RDONLY)});
}

// fcntl to read a descriptor's flags and to set close-on-exec and non-blocking mode.
// No F_SETOWN or F_SETSIG (a signal to another process on the socket's next byte), no
// O_ASYNC, no locks (the login records), leases, notifications or pipe sizes.
void allow_descriptor_flags(scmp_filter_ctx filter) {
    for (const int command : {F_GETFD, F_SETFD, F_GETFL})
        allow(filter, SCMP_SYS(fcntl), {arg(1, SCMP_CMP_EQ, static_cast<scmp_datum_t>(command))});
    allow(filter, SCMP_SYS(fcntl),
          {arg(1, SCMP_CMP_EQ, F_SETFL), arg(2, SCMP_CMP_MASKED_EQ, O_ASYNC, 0)});
}

void add_network_child_rules(scmp_filter_ctx filter) {
    for (int call : network_child_calls) allow(filter, call, {});
    allow_reading_files(filter);
    allow_descriptor_flags(filter);
    // The requests of ioctl the child makes, all on the pty master or the socket it holds:
    // the terminal modes (tcgetattr, tcsetattr with TCSANOW), the client's window size,
    // packet mode and non-blocking mode. No FIOSETOWN, FIOASYNC, TIOCSTI, TIOCSCTTY.
    for (const scmp_datum_t request :
         {scmp_datum_t{TCGETS}, scmp_datum_t{TCSETS}, scmp_datum_t{TIOCSWINSZ},
          scmp_datum_t{TIOCPKT}, scmp_datum_t{FIONBIO}})
        allow(filter, SCMP_SYS(ioctl), {arg(1, SCMP_CMP_MASKED_EQ, 0xffffffffu, request)});
    // The one socket option it sets: urgent data inline, for the data mark.
    allow(filter, SCMP_SYS(setsockopt),
          {arg(1, SCMP_CMP_EQ, SOL_SOCKET), arg(2, SCMP_CMP_EQ, SO_OOBINLINE)});
}

void add_resolver_rules(scmp_filter_ctx filter) {
    for (int call : resolver_calls) allow(filter, call, {});
    allow_reading_files(filter);
    allow_descriptor_flags(filter);
    // The bytes waiting on a name server's socket.
    allow(filter, SCMP_SYS(ioctl), {arg(1, SCMP_CMP_MASKED_EQ, 0xffffffffu, FIONREAD)});
    // Sockets of the kinds a lookup uses, and no other: IPv4 and IPv6 to name servers,
    // the local resolver's socket, the kernel's address list.
    for (const int domain : {AF_INET, AF_INET6, AF_UNIX, AF_NETLINK})
        allow(filter, SCMP_SYS(socket), {arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(domain))});
}

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s network|resolver OUTPUT.h\n", argv[0]);
        return 2;
    }
    const std::string_view which = argv[1];
    if (which != "network" && which != "resolver") die("the filter's name", 0);
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr) die("seccomp_init", 0);
    // A call of another architecture (int 0x80 on x86_64) kills the process too, not only
    // its thread.
    if (seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0)
        die("seccomp_attr_set(badarch)", 0);
    // The daemon sets no_new_privs itself before the load, so the program need not.
    int rc = seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 0);
    if (rc != 0) die("seccomp_attr_set", rc);
    // A binary tree over the call numbers, not a chain of comparisons: the kernel runs
    // the program for every call number when it loads it (to cache what is always
    // allowed), which for the chain cost each session about 0.2 ms.
    if ((rc = seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2)) != 0)
        die("seccomp_attr_set(optimize)", rc);
    if (which == "network")
        add_network_child_rules(filter);
    else
        add_resolver_rules(filter);

    std::FILE *bpf = std::tmpfile();
    if (bpf == nullptr) die("tmpfile", 0);
    if ((rc = seccomp_export_bpf(filter, fileno(bpf))) != 0) die("seccomp_export_bpf", rc);
    seccomp_release(filter);
    std::rewind(bpf);
    std::vector<sock_filter> program;
    sock_filter insn{};
    while (std::fread(&insn, sizeof insn, 1, bpf) == 1) program.push_back(insn);
    if (program.empty()) die("reading the program", 0);

    std::FILE *out = std::fopen(argv[2], "w");
    if (out == nullptr) die("fopen", 0);
    const char *name = which == "network" ? "network_child_filter" : "resolver_filter";
    std::fprintf(out,
                 "// The %s's system-call filter, made at build time by\n"
                 "// src/common/filter/generate.cpp: do not edit.\n"
                 "#pragma once\n#include <linux/filter.h>\n\n"
                 "inline constexpr struct sock_filter %s[] = {\n",
                 which == "network" ? "network child" : "resolver", name);
    for (const sock_filter &i : program)
        std::fprintf(out, "    {0x%04x, %u, %u, 0x%08x},\n", i.code, i.jt, i.jf, i.k);
    std::fprintf(out, "};\n");
    return std::fclose(out) == 0 ? 0 : 1;
}
