// Compiles the network child's system-call filter with libseccomp at build time and
// writes it out as a header of BPF instructions, which the daemon loads as it is. The
// allowlist is here and nowhere else. Anything outside it traps (SIGSYS); a call made for
// another architecture kills the process.
//
//   network_child_filter_generate OUTPUT.h
#include <fcntl.h>
#include <linux/filter.h>
#include <seccomp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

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
    // the C library's malloc seeds its cache key with it at the process's first allocation
    SCMP_SYS(getrandom),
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

[[noreturn]] void die(const char *what, int rc) {
    std::fprintf(stderr, "network_child_filter_generate: %s failed (%d)\n", what, rc);
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.h\n", argv[0]);
        return 2;
    }
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_TRAP);
    if (filter == nullptr) die("seccomp_init", 0);
    // The daemon sets no_new_privs itself before the load, so the program need not.
    int rc = seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 0);
    if (rc != 0) die("seccomp_attr_set", rc);
    // A binary tree over the call numbers, not a chain of comparisons: the kernel runs
    // the program for every call number when it loads it (to cache what is always
    // allowed), which for the chain cost each session about 0.2 ms.
    if ((rc = seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2)) != 0)
        die("seccomp_attr_set(optimize)", rc);
    for (int call : allowed_calls)
        if ((rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0)) != 0)
            die("seccomp_rule_add", rc);
    // Files only for reading: no write access, no creation, no truncation.
    constexpr scmp_datum_t write_flags = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;
    rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                          SCMP_A2(SCMP_CMP_MASKED_EQ, write_flags, O_RDONLY));
    if (rc != 0) die("seccomp_rule_add(openat)", rc);

    std::FILE *bpf = std::tmpfile();
    if (bpf == nullptr) die("tmpfile", 0);
    if ((rc = seccomp_export_bpf(filter, fileno(bpf))) != 0) die("seccomp_export_bpf", rc);
    seccomp_release(filter);
    std::rewind(bpf);
    std::vector<sock_filter> program;
    sock_filter insn{};
    while (std::fread(&insn, sizeof insn, 1, bpf) == 1) program.push_back(insn);
    if (program.empty()) die("reading the program", 0);

    std::FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr) die("fopen", 0);
    std::fprintf(out,
                 "// The network child's system-call filter, made at build time by\n"
                 "// src/platform/filter/generate.cpp: do not edit.\n"
                 "#pragma once\n#include <linux/filter.h>\n\n"
                 "inline constexpr struct sock_filter network_child_filter[] = {\n");
    for (const sock_filter &i : program)
        std::fprintf(out, "    {0x%04x, %u, %u, 0x%08x},\n", i.code, i.jt, i.jf, i.k);
    std::fprintf(out, "};\n");
    return std::fclose(out) == 0 ? 0 : 1;
}
