// The host's table of running sessions and of networks' penalties: one file of fixed
// size under /run/korvind, shared by every korvind process (each serves one connection)
// and locked whole while one of them reads and writes it. Nothing in it is trusted as
// read: the header and every entry are checked, and a file of the wrong size or kind is
// made anew. A session's slot names its monitor by pid and a time no earlier than its
// start, so the slot of a monitor that is gone (SIGKILL, a crash) never counts, even once
// its pid is reused.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "monitor/admission/admission.h"

namespace korvind {

namespace {

constexpr std::uint32_t TABLE_MAGIC = 0x6b76646e;  // "kvdn"
constexpr std::uint32_t TABLE_VERSION = 1;

struct SessionSlot {
    std::int32_t pid = 0;  // 0: free
    std::uint32_t unused = 0;
    std::uint64_t start = 0;
    Address address;
    std::uint8_t pad[7] = {};
};

struct NetworkRecord {
    Network network;  // family 0: free
    std::uint8_t pad[6] = {};
    PenaltyState penalty;
    std::int64_t touched_ms = 0;   // the record's last use, for reuse when all are taken
    std::int64_t last_log_ms = 0;  // the last refusal line of the network
    std::uint32_t suppressed = 0;  // refusals since then, not logged
    std::uint32_t unused = 0;
};

struct Table {
    std::uint32_t magic = TABLE_MAGIC;
    std::uint32_t version = TABLE_VERSION;
    std::uint32_t session_slots = SESSION_SLOTS;
    std::uint32_t network_records = NETWORK_RECORDS;
    SessionSlot sessions[SESSION_SLOTS];
    NetworkRecord networks[NETWORK_RECORDS];
};
static_assert(std::is_trivially_copyable_v<Table>);
// No padding: a free entry is all zero bytes, which the check of an entry relies on.
static_assert(sizeof(SessionSlot) == 40 && sizeof(NetworkRecord) == 72);
static_assert(sizeof(Table) < std::size_t{64} * 1024, "the table stays small enough to read whole");

// The file mapped shared while it is locked: no copy, and no private memory of the
// monitor's for it.
Table *table = nullptr;

bool family_ok(std::uint8_t family) { return family == AF_INET || family == AF_INET6; }

bool all_zero(const void *p, std::size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// Clears the entries a process of another mind (or a disk error) could have left: the
// table is then usable again. Returns whether any was bad.
bool clear_bad_entries() {
    bool bad = false;
    for (SessionSlot &s : table->sessions) {
        const bool free = s.pid == 0;
        const bool ok = free ? all_zero(&s, sizeof s)
                             : s.pid > 0 && s.start != 0 && family_ok(s.address.family);
        if (!ok) {
            s = SessionSlot{};
            bad = true;
        }
    }
    for (NetworkRecord &r : table->networks) {
        if (r.network.family == 0) {
            if (!all_zero(&r, sizeof r)) {
                r = NetworkRecord{};
                bad = true;
            }
            continue;
        }
        Address a;
        a.family = r.network.family;
        std::memcpy(a.bytes, r.network.bytes, sizeof a.bytes);
        const bool ok = family_ok(r.network.family) &&
                        network_of(a, r.network.prefix) == r.network &&
                        r.penalty.last_penalty_s <= 86400 && r.penalty.failures <= 1000;
        if (!ok) {
            r = NetworkRecord{};
            bad = true;
        }
    }
    return bad;
}

// The open, locked table; fd -1 when there is none to be had.
struct Locked {
    int fd = -1;
    const char *problem = nullptr;
};

bool directory_usable(const char *path) {
    char dir[256];
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || slash == path || static_cast<std::size_t>(slash - path) >= sizeof dir)
        return true;
    std::memcpy(dir, path, static_cast<std::size_t>(slash - path));
    dir[slash - path] = '\0';
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // Only a directory of ours that nobody else may write: another user's file there
    // could refuse everyone.
    return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 022) == 0;
}

Locked open_table(const char *path) {
    Locked l;
    if (!directory_usable(path)) {
        l.problem = "its directory is missing or not root's alone";
        return l;
    }
    l.fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (l.fd < 0) {
        l.problem = "it cannot be opened";
        return l;
    }
    // Blocks only while another korvind holds it, for a read and a write of the table; the
    // lock goes with that process if it dies.
    while (flock(l.fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(l.fd);
            l.fd = -1;
            l.problem = "it cannot be locked";
            return l;
        }
    }
    struct stat st {};
    const bool ours = fstat(l.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    if (!ours) {
        close(l.fd);
        l.fd = -1;
        l.problem = "it is not a file of root's";
        return l;
    }
    constexpr auto size = static_cast<off_t>(sizeof(Table));
    const bool sized = st.st_size == size;
    // A file of another size is made anew; its blocks are allocated before it is mapped,
    // so that a full /run fails here and not as a fault on a write to the mapping.
    if (!sized && (ftruncate(l.fd, 0) != 0 || posix_fallocate(l.fd, 0, size) != 0)) {
        close(l.fd);
        l.fd = -1;
        l.problem = "it cannot be made (is /run full?)";
        return l;
    }
    void *map = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, l.fd, 0);
    if (map == MAP_FAILED) {
        close(l.fd);
        l.fd = -1;
        l.problem = "it cannot be mapped";
        return l;
    }
    table = static_cast<Table *>(map);
    const bool header_ok =
        sized && table->magic == TABLE_MAGIC && table->version == TABLE_VERSION &&
        table->session_slots == SESSION_SLOTS && table->network_records == NETWORK_RECORDS;
    if (!header_ok) {
        // A new table (size 0) is no damage; any other is made anew and said so.
        if (st.st_size != 0) l.problem = "it was damaged and is made anew";
        std::memset(static_cast<void *>(table), 0, sizeof(Table));
        table->magic = TABLE_MAGIC;
        table->version = TABLE_VERSION;
        table->session_slots = SESSION_SLOTS;
        table->network_records = NETWORK_RECORDS;
    } else if (clear_bad_entries()) {
        l.problem = "damaged entries were cleared";
    }
    return l;
}

// The writes are in the mapping already.
void unlock(Locked &l) {
    (void)munmap(table, sizeof(Table));
    table = nullptr;
    close(l.fd);  // and with it the lock
    l.fd = -1;
}

bool slot_alive(const SessionSlot &s) { return process_alive(ProcessId{s.pid, s.start}); }

NetworkRecord *find_record(const Network &network) {
    for (NetworkRecord &r : table->networks)
        if (r.network.family != 0 && r.network == network) return &r;
    return nullptr;
}

// The network's record, made when missing: a free one, else the one used least lately
// that is not refusing anybody now.
NetworkRecord *take_record(const Network &network, std::int64_t now_ms) {
    if (NetworkRecord *r = find_record(network)) return r;
    NetworkRecord *pick = nullptr;
    for (NetworkRecord &r : table->networks) {
        if (r.network.family == 0) {
            pick = &r;
            break;
        }
        if (penalty_left_ms(r.penalty, now_ms) > 0) continue;
        if (pick == nullptr || r.touched_ms < pick->touched_ms) pick = &r;
    }
    if (pick == nullptr) return nullptr;  // every network is under a penalty
    *pick = NetworkRecord{};
    pick->network = network;
    return pick;
}

// A refusal: whether it gets a line now (one per network per interval) and how many
// went unlogged before it.
void note_refusal(AdmissionResult &r, const Network &network, std::int64_t now_ms) {
    NetworkRecord *rec = take_record(network, now_ms);
    if (rec == nullptr) {
        r.log_refusal = false;
        return;
    }
    rec->touched_ms = now_ms;
    if (rec->last_log_ms == 0 || now_ms - rec->last_log_ms >= REFUSAL_LOG_INTERVAL_MS) {
        r.log_refusal = true;
        r.suppressed = rec->suppressed;
        rec->suppressed = 0;
        rec->last_log_ms = now_ms;
    } else {
        ++rec->suppressed;
    }
}

}  // namespace

std::int64_t boot_clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// The state and the start time of /proc/PID/stat (fields 3 and 22); false when the
// file is not there or not of that form.
bool read_process(std::int32_t pid, char &state, std::uint64_t &start) {
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // The command name may hold anything, spaces and parentheses too: fields count
    // from the last ')'.
    const char *p = std::strrchr(text, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == '\0') return false;
    state = p[2];
    p += 2;
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return false;
        ++p;
    }
    char *end = nullptr;
    start = std::strtoull(p, &end, 10);
    return end != p;
}

}  // namespace

ProcessId this_process() {
    // The clock ticks since boot as they are now: this process started no later, and any
    // process that has its pid once it has gone starts later. Reading the start time from
    // /proc/self/stat instead cost each connection about 40 us.
    ProcessId self;
    self.pid = static_cast<std::int32_t>(getpid());
    const auto ticks = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
    self.start = static_cast<std::uint64_t>(boot_clock_ms()) * ticks / 1000;
    return self;
}

bool process_alive(const ProcessId &process) {
    char state = 0;
    std::uint64_t start = 0;
    if (process.pid <= 0 || !read_process(process.pid, state, start)) return false;
    // A zombie has ended; only its parent has not looked yet.
    return start <= process.start && state != 'Z' && state != 'X' && state != 'x';
}

AdmissionResult table_admit(const char *path, const Address &address, const Settings &settings,
                            const ProcessId &self, std::int64_t now_ms) {
    AdmissionResult r;
    Locked l = open_table(path);
    r.problem = l.problem;
    if (l.fd < 0) return r;
    const Network network = peer_network(address, settings);

    if (NetworkRecord *rec = find_record(network)) {
        r.penalty_left_ms = penalty_left_ms(rec->penalty, now_ms);
        if (r.penalty_left_ms > 0) {
            r.verdict = Verdict::penalty;
            note_refusal(r, network, now_ms);
            unlock(l);
            return r;
        }
    }

    // The count first trusts the slots: a stale one only makes it higher. Only at the
    // limit is each slot of the network checked, and the dead ones freed.
    auto count = [&](bool check) {
        unsigned n = 0;
        for (SessionSlot &s : table->sessions) {
            if (s.pid == 0 || !network_contains(network, s.address)) continue;
            if (check && !slot_alive(s)) {
                s = SessionSlot{};
                continue;
            }
            ++n;
        }
        return n;
    };
    const unsigned limit = settings.sessions_per_network;
    r.sessions = count(false);
    if (limit != 0 && r.sessions >= limit) r.sessions = count(true);
    if (limit != 0 && r.sessions >= limit) {
        r.verdict = Verdict::too_many;
        note_refusal(r, network, now_ms);
        unlock(l);
        return r;
    }

    int free_slot = -1;
    for (std::size_t i = 0; i < SESSION_SLOTS && free_slot < 0; ++i)
        if (table->sessions[i].pid == 0) free_slot = static_cast<int>(i);
    if (free_slot < 0) {
        // Full: the slots of monitors that are gone are taken back, all in one sweep.
        for (std::size_t i = 0; i < SESSION_SLOTS; ++i) {
            if (slot_alive(table->sessions[i])) continue;
            table->sessions[i] = SessionSlot{};
            if (free_slot < 0) free_slot = static_cast<int>(i);
        }
    }
    if (free_slot < 0) {
        r.verdict = Verdict::untracked;
        r.problem = "it is full";
        unlock(l);
        return r;
    }
    SessionSlot &slot = table->sessions[static_cast<std::size_t>(free_slot)];
    slot.pid = self.pid;
    slot.start = self.start;
    slot.address = address;
    r.verdict = Verdict::admitted;
    r.slot = free_slot;
    unlock(l);
    return r;
}

void table_release(const char *path, int slot, const ProcessId &self) {
    if (slot < 0 || static_cast<std::size_t>(slot) >= SESSION_SLOTS) return;
    Locked l = open_table(path);
    if (l.fd < 0) return;
    SessionSlot &s = table->sessions[static_cast<std::size_t>(slot)];
    if (s.pid == self.pid && s.start == self.start) s = SessionSlot{};
    unlock(l);
}

std::uint32_t table_note_end(const char *path, const Address &address, bool logged_in,
                             const Settings &settings, std::int64_t now_ms, const char **problem) {
    Locked l = open_table(path);
    if (problem != nullptr) *problem = l.problem;
    if (l.fd < 0) return 0;
    const Network network = peer_network(address, settings);
    // A login needs no record made: there is nothing to clear where there is none.
    NetworkRecord *rec = logged_in ? find_record(network) : take_record(network, now_ms);
    std::uint32_t penalty = 0;
    if (rec != nullptr) {
        penalty = penalty_note_end(rec->penalty, logged_in, now_ms, settings);
        rec->touched_ms = now_ms;
    }
    unlock(l);
    return penalty;
}

}  // namespace korvind
