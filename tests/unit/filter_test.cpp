// The network child's system-call filter as the build compiled it, run call by call
// through a small interpreter of the kernel's classic BPF: what it allows must be exactly
// the allowlist below, argument rules included, and anything else must kill the process.
// A call added to the generator's list, or an argument rule widened, fails here until
// this list says so too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "common/network_child_filter.h"

namespace {

// Works out the verdict of a compiled seccomp filter for chosen calls, without installing the
// filter or making the calls. A Call holds the inputs the tests vary: number, arguments and
// architecture. call() builds one, run_filter lays it out as seccomp_data and steps through
// network_child_filter to a return value, and allowed and kills each compare that value with one
// exact action. The first and last tests sweep call numbers, while the middle one works through a
// table of arguments. An instruction that reaches one of the ADD_FAILURE branches fails the
// running test, whatever verdict follows.
struct Call {
    int nr;
    std::array<std::uint64_t, 6> args{};
    std::uint32_t arch = AUDIT_ARCH_X86_64;
};

// The kernel's reading of a filter over one call's seccomp_data; the returned action.
std::uint32_t run_filter(const Call &call) {
    // Zeroing also covers instruction_pointer, which no Call sets, so a filter that loaded it
    // would see 0.
    seccomp_data data{};
    data.nr = call.nr;
    data.arch = call.arch;
    for (std::size_t i = 0; i < 6; ++i) data.args[i] = call.args[i];
    // Absolute loads name a byte offset into this layout: nr at 0, arch at 4, instruction_pointer
    // at 8, args from 16. So args[2] starts at 16 + 2 * 8 = 32, and on little-endian x86_64 its
    // low half is the word at 32 and its high half the word at 36.
    std::uint8_t bytes[sizeof data];
    std::memcpy(bytes, &data, sizeof data);
    // Classic BPF starts with both registers at zero. They are 32 bits wide, so a filter needs two
    // loads to see a whole 64-bit argument.
    std::uint32_t a = 0, x = 0;
    std::uint32_t mem[BPF_MEMWORDS] = {};
    const std::size_t n = std::size(network_child_filter);
    for (std::size_t pc = 0; pc < n; ++pc) {
        const sock_filter &i = network_child_filter[pc];
        // The ALU and jump classes take their operand from register x or the constant k. It is
        // worked out for every instruction, but the other classes ignore it.
        const auto src = BPF_SRC(i.code) == BPF_X ? x : i.k;
        switch (BPF_CLASS(i.code)) {
            case BPF_LD:
                // Offset 60 passes the bound, since 60 + 4 equals the 64 bytes of seccomp_data,
                // while 61 falls through to the failure below.
                if (BPF_MODE(i.code) == BPF_ABS && BPF_SIZE(i.code) == BPF_W &&
                    i.k + 4 <= sizeof data)
                    std::memcpy(&a, bytes + i.k, 4);
                else if (BPF_MODE(i.code) == BPF_MEM)
                    a = mem[i.k];
                else if (BPF_MODE(i.code) == BPF_IMM)
                    a = i.k;
                else
                    ADD_FAILURE() << "an instruction the interpreter does not know: " << i.code;
                break;
            case BPF_LDX:
                x = BPF_MODE(i.code) == BPF_MEM ? mem[i.k] : i.k;
                break;
            case BPF_ST:
                mem[i.k] = a;
                break;
            case BPF_STX:
                mem[i.k] = x;
                break;
            case BPF_ALU:
                switch (BPF_OP(i.code)) {
                    case BPF_AND:
                        a &= src;
                        break;
                    case BPF_OR:
                        a |= src;
                        break;
                    case BPF_ADD:
                        a += src;
                        break;
                    case BPF_SUB:
                        a -= src;
                        break;
                    case BPF_XOR:
                        a ^= src;
                        break;
                    // Shifts, for example, end up here: the test is marked failed, a keeps its old
                    // value and the run goes on.
                    default:
                        ADD_FAILURE() << "an ALU operation the interpreter does not know";
                }
                break;
            case BPF_JMP: {
                bool taken = false;
                switch (BPF_OP(i.code)) {
                    case BPF_JA:
                        // The distance counts from the next instruction, and the loop's own ++pc
                        // supplies that one step: k = 2 at pc 5 gives 7, then 8. The continue
                        // keeps this jump away from the jt/jf step below, which belongs to the
                        // conditional ones.
                        pc += i.k;
                        continue;
                    case BPF_JEQ:
                        taken = a == src;
                        break;
                    // Both sides are unsigned, so 0xffffffff counts as the largest value and not
                    // as -1.
                    case BPF_JGT:
                        taken = a > src;
                        break;
                    case BPF_JGE:
                        taken = a >= src;
                        break;
                    // One shared bit is enough: a = 6 and src = 3 share bit 1, so the jump is
                    // taken, while a = 4 and src = 3 share none.
                    case BPF_JSET:
                        taken = (a & src) != 0;
                        break;
                    default:
                        ADD_FAILURE() << "a jump the interpreter does not know";
                }
                // Relative to the next instruction too: at pc 10 with jt = 0 and jf = 3, a true
                // test goes on at 11 and a false one at 14.
                pc += taken ? i.jt : i.jf;
                break;
            }
            case BPF_RET:
                return BPF_RVAL(i.code) == BPF_A ? a : i.k;
            case BPF_MISC:
                if (BPF_MISCOP(i.code) == BPF_TAX)
                    x = a;
                else
                    a = x;
                break;
            default:
                ADD_FAILURE() << "an instruction class the interpreter does not know";
        }
    }
    // The 0 returned here equals SECCOMP_RET_KILL_THREAD, so neither allowed nor kills accepts it.
    ADD_FAILURE() << "the program ran off its end";
    return 0;
}

// These two are not opposites. A filter that answered with an errno, a trap or a log action would
// satisfy neither, so a refused call must be checked with kills and not with !allowed.
bool allowed(const Call &call) { return run_filter(call) == SECCOMP_RET_ALLOW; }
bool kills(const Call &call) { return run_filter(call) == SECCOMP_RET_KILL_PROCESS; }

// The calls allowed whatever their arguments, and why (the generator says the same).
const std::set<int> &unconditional() {
    // Built once, on the first call. openat, fcntl, ioctl and setsockopt are left out because
    // their verdict depends on arguments. The entries under KORVIND_SANITIZE are expected only in
    // a build that defines it; in any other build the sweep demands that the same calls kill.
    static const std::set<int> calls = {
        // the socket, the pty master and the channel
        SYS_read,
        SYS_write,
        SYS_readv,
        SYS_writev,
        SYS_recvfrom,
        SYS_sendto,
        SYS_recvmsg,
        SYS_sendmsg,
        SYS_poll,
        SYS_ppoll,
        SYS_select,
        SYS_pselect6,
        // the banner's system name, the terminal database and the issue file
        SYS_uname,
        SYS_close,
        SYS_fstat,
        SYS_newfstatat,
        SYS_statx,
        SYS_lseek,
        SYS_pread64,
        SYS_access,
        SYS_faccessat,
        SYS_faccessat2,
        SYS_getuid,
        SYS_geteuid,
        SYS_getgid,
        SYS_getegid,
        // memory
        SYS_brk,
        SYS_mmap,
        SYS_munmap,
        SYS_mprotect,
        SYS_mremap,
        SYS_madvise,
        SYS_futex,
        SYS_getrandom,
        // its own signals, time and the end
        SYS_rt_sigaction,
        SYS_rt_sigprocmask,
        SYS_rt_sigreturn,
        SYS_restart_syscall,
        SYS_clock_gettime,
        SYS_gettimeofday,
        SYS_nanosleep,
        SYS_clock_nanosleep,
        SYS_getpid,

        SYS_exit,
        SYS_exit_group,
#ifdef KORVIND_SANITIZE
        SYS_sigaltstack,
        SYS_sched_yield,
        SYS_prlimit64,
        SYS_getrlimit,
        SYS_readlink,
        SYS_gettid,
        SYS_prctl,
#endif
    };
    return calls;
}

// Takes three arguments because the rules tested here look no further than the third; the rest are
// zero. The architecture stays x86_64 unless the caller changes it afterwards.
Call call(int nr, std::uint64_t a0 = 0, std::uint64_t a1 = 0, std::uint64_t a2 = 0) {
    Call c{nr};
    c.args = {a0, a1, a2, 0, 0, 0};
    return c;
}

}  // namespace

// Every call number with zero arguments: allowed exactly when it is on the list (openat
// with flags 0 is a read-only open, which its rule allows); all others kill.
TEST(NetworkChildFilter, AllowsExactlyTheDeclaredCalls) {
    for (int nr = 0; nr < 512; ++nr) {
        // fcntl, ioctl and setsockopt have rules of their own, but zero arguments match none of
        // them (fcntl's command 0 is F_DUPFD), so this sweep expects them to kill.
        const bool expected = unconditional().count(nr) > 0 || nr == SYS_openat;
        const Call c = call(nr);
        if (expected)
            EXPECT_TRUE(allowed(c)) << "call " << nr << " is refused";
        else
            EXPECT_TRUE(kills(c)) << "call " << nr << " is not on the list, yet not killed";
    }
}

TEST(NetworkChildFilter, ArgumentRulesAllowOnlyWhatTheChildUses) {
    struct Row {
        const char *what;
        Call call;
        bool allow;
    };
    // The refused rows sit close to the allowed ones. O_RDONLY is 0, so O_RDONLY | O_CREAT has a
    // read-only access mode and must still kill because of the extra bit; likewise O_ASYNC spoils
    // an otherwise allowed O_NONBLOCK. FIOSETOWN and FIOASYNC reach through ioctl what F_SETOWN
    // and O_ASYNC do through fcntl, so both routes are listed.
    const Row rows[] = {
        {"openat read-only", call(SYS_openat, 0, 0, O_RDONLY | O_CLOEXEC), true},
        {"openat for writing", call(SYS_openat, 0, 0, O_WRONLY), false},
        {"openat read-write", call(SYS_openat, 0, 0, O_RDWR), false},
        {"openat creating", call(SYS_openat, 0, 0, O_RDONLY | O_CREAT), false},
        {"openat truncating", call(SYS_openat, 0, 0, O_RDONLY | O_TRUNC), false},
        {"fcntl F_GETFL", call(SYS_fcntl, 0, F_GETFL), true},
        {"fcntl F_SETFD", call(SYS_fcntl, 0, F_SETFD, FD_CLOEXEC), true},
        {"fcntl F_SETFL non-blocking", call(SYS_fcntl, 0, F_SETFL, O_NONBLOCK), true},
        {"fcntl F_SETFL O_ASYNC", call(SYS_fcntl, 0, F_SETFL, O_ASYNC | O_NONBLOCK), false},
        {"fcntl F_SETOWN", call(SYS_fcntl, 0, F_SETOWN, 1), false},
        {"fcntl F_SETOWN_EX", call(SYS_fcntl, 0, F_SETOWN_EX), false},
        {"fcntl F_SETSIG", call(SYS_fcntl, 0, F_SETSIG, 9), false},
        {"fcntl F_SETLK", call(SYS_fcntl, 0, F_SETLK), false},
        {"fcntl F_SETLKW", call(SYS_fcntl, 0, F_SETLKW), false},
        {"fcntl F_OFD_SETLK", call(SYS_fcntl, 0, F_OFD_SETLK), false},
        {"fcntl F_SETLEASE", call(SYS_fcntl, 0, F_SETLEASE), false},
        {"fcntl F_NOTIFY", call(SYS_fcntl, 0, F_NOTIFY), false},
        {"fcntl F_DUPFD", call(SYS_fcntl, 0, F_DUPFD), false},
        {"ioctl TCGETS", call(SYS_ioctl, 3, TCGETS), true},
        {"ioctl TCSETS", call(SYS_ioctl, 3, TCSETS), true},
        {"ioctl TIOCSWINSZ", call(SYS_ioctl, 3, TIOCSWINSZ), true},
        {"ioctl TIOCPKT", call(SYS_ioctl, 3, TIOCPKT), true},
        {"ioctl FIONBIO", call(SYS_ioctl, 3, FIONBIO), true},
        {"ioctl FIOSETOWN", call(SYS_ioctl, 0, FIOSETOWN), false},
        {"ioctl FIOASYNC", call(SYS_ioctl, 0, FIOASYNC), false},
        {"ioctl TIOCSTI", call(SYS_ioctl, 3, TIOCSTI), false},
        {"ioctl TIOCSCTTY", call(SYS_ioctl, 3, TIOCSCTTY), false},
        {"ioctl TIOCSETD", call(SYS_ioctl, 3, TIOCSETD), false},
        {"setsockopt SO_OOBINLINE", call(SYS_setsockopt, 0, SOL_SOCKET, SO_OOBINLINE), true},
        {"setsockopt SO_KEEPALIVE", call(SYS_setsockopt, 0, SOL_SOCKET, SO_KEEPALIVE), false},
        {"setsockopt SO_SNDBUF", call(SYS_setsockopt, 0, SOL_SOCKET, SO_SNDBUF), false},
        {"getsockopt", call(SYS_getsockopt, 0, SOL_SOCKET, SO_TYPE), false},
    };
    for (const Row &r : rows) {
        if (r.allow)
            EXPECT_TRUE(allowed(r.call)) << r.what << " is refused";
        else
            EXPECT_TRUE(kills(r.call)) << r.what << " is not killed";
    }
}

// int 0x80 on x86_64 enters with the i386 call table, whose numbers mean other calls:
// every one of them kills, read's and write's included.
TEST(NetworkChildFilter, CallsOfAnotherArchitectureKill) {
    for (int nr = 0; nr < 512; ++nr) {
        Call c = call(nr);
        // Apart from arch these are the calls of the first sweep. Number 0 is allowed there as
        // read and must kill here, which holds only if the filter checks arch on the way to every
        // allow.
        c.arch = AUDIT_ARCH_I386;
        EXPECT_TRUE(kills(c)) << "i386 call " << nr << " is not killed";
    }
}
