// The host's session table on a file of the test's own: the limit per network, slots of
// monitors that are gone, a damaged or full table, penalties and the refusal lines' rate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "monitor/admission/admission.h"
#include "sandbox.h"

namespace korvind {
namespace {

Address ip(const char *text) {
    Address a;
    if (inet_pton(AF_INET, text, a.bytes) == 1) {
        a.family = AF_INET;
    } else {
        a.family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes), 1) << text;
    }
    return a;
}

// Stand-ins for monitors: processes that wait until killed.
struct Sleepers {
    std::vector<pid_t> pids;
    ~Sleepers() {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    ProcessId start() {
        const pid_t p = fork();
        if (p == 0) {
            for (;;) pause();
        }
        pids.push_back(p);
        // Its start time is in /proc as soon as it exists.
        ProcessId id;
        id.pid = p;
        for (int i = 0; i < 200 && id.start == 0; ++i) {
            const std::string stat =
                korvind_test::read_file("/proc/" + std::to_string(p) + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::size_t at = close + 2;
            for (int field = 3; field < 22; ++field) at = stat.find(' ', at) + 1;
            id.start = std::stoull(stat.substr(at));
        }
        return id;
    }
};

class NetworkTable : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = korvind_test::make_temp_dir("table");
        ASSERT_FALSE(dir.empty());
        path = dir + "/run/sessions";
    }
    AdmissionResult admit(const char *address, const ProcessId &who, std::int64_t now_ms = 1000) {
        return table_admit(path.c_str(), ip(address), settings, who, now_ms);
    }
    std::string dir, path;
    Settings settings;
    Sleepers sleepers;
};

TEST_F(NetworkTable, EightFromOneSlash64ThenRefusedWhileAnotherSlash64IsServed) {
    for (int i = 0; i < 8; ++i) {
        const std::string a = "2001:db8:1:1::" + std::to_string(i + 1);
        const AdmissionResult r = admit(a.c_str(), sleepers.start());
        ASSERT_EQ(r.verdict, Verdict::admitted) << a;
        EXPECT_EQ(r.sessions, static_cast<unsigned>(i));
        EXPECT_EQ(r.problem, nullptr) << r.problem;
    }
    const AdmissionResult ninth = admit("2001:db8:1:1:ffff::9", sleepers.start());
    EXPECT_EQ(ninth.verdict, Verdict::too_many);
    EXPECT_EQ(ninth.sessions, 8u);
    EXPECT_EQ(admit("2001:db8:1:2::1", sleepers.start()).verdict, Verdict::admitted);
    // Permissions of what the table may be trusted for: root's alone.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NetworkTable, IPv4CountsByAddress) {
    settings.sessions_per_network = 2;
    EXPECT_EQ(admit("192.0.2.1", sleepers.start()).verdict, Verdict::admitted);
    EXPECT_EQ(admit("192.0.2.1", sleepers.start()).verdict, Verdict::admitted);
    EXPECT_EQ(admit("192.0.2.1", sleepers.start()).verdict, Verdict::too_many);
    EXPECT_EQ(admit("192.0.2.2", sleepers.start()).verdict, Verdict::admitted);
    // The IPv6 network ::/64 holds no IPv4 peer, mapped or not.
    EXPECT_EQ(admit("::1", sleepers.start()).verdict, Verdict::admitted);
}

TEST_F(NetworkTable, SlotsOfMonitorsThatAreGoneDoNotCount) {
    settings.sessions_per_network = 3;
    std::vector<ProcessId> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(sleepers.start());
        ASSERT_EQ(admit("198.51.100.1", held.back()).verdict, Verdict::admitted);
    }
    ASSERT_EQ(admit("198.51.100.1", sleepers.start()).verdict, Verdict::too_many);
    // One killed and reaped, one killed and left a zombie, one whose pid now names another
    // process (the start time differs).
    kill(held[0].pid, SIGKILL);
    waitpid(held[0].pid, nullptr, 0);
    kill(held[1].pid, SIGKILL);
    for (int i = 0; i < 200; ++i) {
        const std::string stat =
            korvind_test::read_file("/proc/" + std::to_string(held[1].pid) + "/stat");
        if (stat.find(") Z ") != std::string::npos) break;
        usleep(5000);
    }
    EXPECT_FALSE(process_alive(held[0]));
    EXPECT_FALSE(process_alive(held[1]));
    ProcessId reused = held[2];
    reused.start -= 1;  // the pid's process started after the time in the slot
    EXPECT_FALSE(process_alive(reused));
    EXPECT_TRUE(process_alive(held[2]));

    EXPECT_EQ(admit("198.51.100.1", sleepers.start()).verdict, Verdict::admitted);
    EXPECT_EQ(admit("198.51.100.1", sleepers.start()).verdict, Verdict::admitted);
    EXPECT_EQ(admit("198.51.100.1", sleepers.start()).verdict, Verdict::too_many);

    // And a released slot is free at once.
    table_release(path.c_str(), admit("203.0.113.5", held[2]).slot, held[2]);
    EXPECT_EQ(admit("198.51.100.1", sleepers.start()).verdict, Verdict::too_many);
}

TEST_F(NetworkTable, ReleaseFreesOnlyTheCallersOwnSlot) {
    settings.sessions_per_network = 1;
    const ProcessId a = sleepers.start(), b = sleepers.start();
    const AdmissionResult r = admit("192.0.2.9", a);
    ASSERT_EQ(r.verdict, Verdict::admitted);
    table_release(path.c_str(), r.slot, b);  // not b's
    EXPECT_EQ(admit("192.0.2.9", b).verdict, Verdict::too_many);
    table_release(path.c_str(), r.slot, a);
    EXPECT_EQ(admit("192.0.2.9", b).verdict, Verdict::admitted);
}

struct Damage {
    const char *name;
    std::string contents;  // written over the table after one admission
};

class NetworkTableDamage : public NetworkTable, public ::testing::WithParamInterface<Damage> {};

TEST_P(NetworkTableDamage, IsMadeAnewAndSaidSo) {
    settings.sessions_per_network = 1;
    ASSERT_EQ(admit("192.0.2.1", sleepers.start()).verdict, Verdict::admitted);
    std::string image = korvind_test::read_file(path);
    ASSERT_GT(image.size(), 100u);
    std::string damaged = GetParam().contents;
    if (damaged == "MAGIC") damaged = "KVDN" + image.substr(4);
    if (damaged == "SHORT") damaged = image.substr(0, image.size() / 2);
    ASSERT_TRUE(korvind_test::write_file(path, damaged, 0600));
    const AdmissionResult r = admit("192.0.2.1", sleepers.start());
    EXPECT_EQ(r.verdict, Verdict::admitted);  // the old slot went with the damage
    ASSERT_NE(r.problem, nullptr);
    EXPECT_STREQ(r.problem, "it was damaged and is made anew");
    EXPECT_EQ(korvind_test::read_file(path).size(), image.size());
    EXPECT_EQ(admit("192.0.2.1", sleepers.start()).verdict, Verdict::too_many);
}
INSTANTIATE_TEST_SUITE_P(Table, NetworkTableDamage,
                         ::testing::Values(Damage{"Magic", "MAGIC"}, Damage{"Short", "SHORT"},
                                           Damage{"Garbage", std::string(70000, 'x')},
                                           Damage{"Tiny", "x"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NetworkTable, ADamagedEntryIsClearedAndTheRestKept) {
    settings.sessions_per_network = 1;
    ASSERT_EQ(admit("192.0.2.1", sleepers.start()).verdict, Verdict::admitted);
    ASSERT_EQ(admit("192.0.2.2", sleepers.start()).verdict, Verdict::admitted);
    // The second slot (after the 16-byte header, 40 bytes a slot): a family that is none.
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char bad = 99;
    ASSERT_EQ(pwrite(fd, &bad, 1, 16 + 40 + 16), 1);
    close(fd);
    const AdmissionResult r = admit("192.0.2.2", sleepers.start());
    EXPECT_EQ(r.verdict, Verdict::admitted);
    ASSERT_NE(r.problem, nullptr);
    EXPECT_STREQ(r.problem, "damaged entries were cleared");
    EXPECT_EQ(admit("192.0.2.1", sleepers.start()).verdict, Verdict::too_many);
}

TEST_F(NetworkTable, AFileThatIsNotRootsOwnIsNotUsedAndTheSessionIsServed) {
    ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/etc/passwd", path.c_str()), 0);
    const std::string before = korvind_test::read_file("/etc/passwd");
    const AdmissionResult r = admit("192.0.2.1", sleepers.start());
    EXPECT_EQ(r.verdict, Verdict::untracked);
    EXPECT_STREQ(r.problem, "it cannot be opened");
    EXPECT_EQ(korvind_test::read_file("/etc/passwd"), before);

    const std::string open_dir = dir + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    const AdmissionResult w = table_admit((open_dir + "/sessions").c_str(), ip("192.0.2.1"),
                                          settings, sleepers.start(), 0);
    EXPECT_EQ(w.verdict, Verdict::untracked);
    EXPECT_STREQ(w.problem, "its directory is missing or not root's alone");
}

TEST_F(NetworkTable, AFullTableServesUntrackedAndTakesBackDeadSlots) {
    settings.sessions_per_network = 0;  // no limit: only the table's size
    const ProcessId self = this_process();
    ASSERT_TRUE(process_alive(self));
    const ProcessId gone = sleepers.start();
    for (std::size_t i = 0; i < SESSION_SLOTS; ++i) {
        const AdmissionResult r = admit("192.0.2.1", i == 7 ? gone : self);
        ASSERT_EQ(r.verdict, Verdict::admitted) << i;
    }
    const AdmissionResult full = admit("192.0.2.1", self);
    EXPECT_EQ(full.verdict, Verdict::untracked);
    EXPECT_STREQ(full.problem, "it is full");
    kill(gone.pid, SIGKILL);
    waitpid(gone.pid, nullptr, 0);
    const AdmissionResult again = admit("192.0.2.1", self);
    EXPECT_EQ(again.verdict, Verdict::admitted);
    EXPECT_EQ(again.slot, 7);
}

TEST_F(NetworkTable, EndsWithoutALoginRefuseTheNetworkForThePenalty) {
    const ProcessId self = this_process();
    const char *p = path.c_str();
    std::int64_t now = 10000;
    EXPECT_EQ(table_note_end(p, ip("2001:db8:7::1"), false, settings, now, nullptr), 0u);
    EXPECT_EQ(table_note_end(p, ip("2001:db8:7::2"), false, settings, now, nullptr), 0u);
    EXPECT_EQ(table_note_end(p, ip("2001:db8:7::3"), false, settings, now, nullptr), 30u);
    AdmissionResult r = admit("2001:db8:7::4", self, now + 1000);
    EXPECT_EQ(r.verdict, Verdict::penalty);
    EXPECT_EQ(r.penalty_left_ms, 29000);
    EXPECT_EQ(admit("2001:db8:8::1", self, now + 1000).verdict, Verdict::admitted);
    EXPECT_EQ(admit("2001:db8:7::4", self, now + 30000).verdict, Verdict::admitted);
    // A login of the network clears it: the next failures start from nothing.
    EXPECT_EQ(table_note_end(p, ip("2001:db8:7::5"), false, settings, now + 31000, nullptr), 60u);
    EXPECT_EQ(table_note_end(p, ip("2001:db8:7::5"), true, settings, now + 32000, nullptr), 0u);
    EXPECT_EQ(admit("2001:db8:7::4", self, now + 33000).verdict, Verdict::admitted);
    EXPECT_EQ(table_note_end(p, ip("2001:db8:7::5"), false, settings, now + 34000, nullptr), 0u);
}

TEST_F(NetworkTable, OneRefusalLineANetworkAMinuteWithTheCountOfTheRest) {
    settings.sessions_per_network = 1;
    const ProcessId self = this_process();
    ASSERT_EQ(admit("192.0.2.1", self, 0).verdict, Verdict::admitted);
    AdmissionResult r = admit("192.0.2.1", self, 1000);
    EXPECT_TRUE(r.log_refusal);
    EXPECT_EQ(r.suppressed, 0u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(admit("192.0.2.1", self, 2000 + i).log_refusal);
    // Another network has a minute of its own.
    ASSERT_EQ(admit("192.0.2.2", self, 3000).verdict, Verdict::admitted);
    EXPECT_TRUE(admit("192.0.2.2", self, 3001).log_refusal);
    EXPECT_FALSE(admit("192.0.2.1", self, 60999).log_refusal);
    r = admit("192.0.2.1", self, 61000);
    EXPECT_TRUE(r.log_refusal);
    EXPECT_EQ(r.suppressed, 6u);
}

}  // namespace
}  // namespace korvind
