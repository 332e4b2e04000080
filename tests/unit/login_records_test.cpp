// utmp and wtmp records in the platform's own layout, on fixture files at the fixed
// paths inside a private mount namespace.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/common.h"
#include "common/paths.h"
#include "monitor/platform/platform.h"
#include "network/terminal/terminal.h"
#include "records.h"
#include "sandbox.h"

using namespace korvind;
using namespace korvind_test;

namespace {

// Tests the two writers of login records, mostly by comparing files and records byte for byte.
// make_entry builds the starting records, as_bytes and as_entries carry them to and from file
// contents, and the tests put a known file, or none, in place before calling utmp_mark_dead or
// wtmp_append. Where a new time stamp is expected, the test reads the clock on either side of the
// call, checks that the stamp lies between, then copies it into the expected record. Records start
// from zeroed memory because memcmp also sees padding and unused fields.
struct utmp make_entry(short type, const char *line, const char *user, pid_t pid) {
    struct utmp u;
    std::memset(&u, 0, sizeof u);
    u.ut_type = type;
    u.ut_pid = pid;
    // strncpy zero-fills the rest of the field and adds no terminator when the text takes the full
    // width, as utmp fields allow.
    std::strncpy(u.ut_line, line, sizeof u.ut_line);
    std::strncpy(u.ut_user, user, sizeof u.ut_user);
    std::strncpy(u.ut_host, "remote.example", sizeof u.ut_host);
    // A time long past, so an entry stamped from the current clock cannot be mistaken for one left
    // alone.
    u.ut_tv.tv_sec = 1000;
    u.ut_tv.tv_usec = 5;
    return u;
}

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// /run and /var/log as empty tmpfs instances of this test's own namespace.
class LoginRecords : public testing::Test {
  protected:
    void SetUp() override {
        KORVIND_REQUIRE_ROOT();
        // This must come before the mounts, or the tmpfs instances would cover the host's own
        // directories. A failed ASSERT in SetUp also keeps the test body from running.
        ASSERT_TRUE(enter_private_mount_namespace()) << strerror(errno);
        ASSERT_TRUE(mount_tmpfs("/run")) << strerror(errno);
        ASSERT_TRUE(mount_tmpfs("/var/log")) << strerror(errno);
    }
};

}  // namespace

TEST_F(LoginRecords, EveryLiveEntryOfTheLineIsMarkedDeadAndNothingElse) {
    struct Row {
        struct utmp entry;
        bool marked;
    };
    const std::vector<Row> rows = {
        {make_entry(USER_PROCESS, "pts/3", "alice", 101), true},
        {make_entry(USER_PROCESS, "pts/31", "bob", 102), false},  // longer name
        {make_entry(LOGIN_PROCESS, "pts/3", "", 103), false},     // no user
        {make_entry(USER_PROCESS, "pts/", "carol", 104), false},  // prefix only
        {make_entry(USER_PROCESS, "ttyp3", "dave", 105), false},  // other line
        {make_entry(USER_PROCESS, "pts/3", "erin", 106), true},   // second live entry
        {make_entry(DEAD_PROCESS, "pts/3", "frank", 107), true},  // user set: live by rule
    };
    std::vector<struct utmp> before;
    for (const Row &r : rows) before.push_back(r.entry);
    ASSERT_TRUE(write_file(PATH_UTMP, as_bytes(before)));

    const time_t start = time(nullptr);
    EXPECT_TRUE(utmp_mark_dead("pts/3"));
    const time_t end = time(nullptr);

    const std::vector<struct utmp> after = as_entries(read_file(PATH_UTMP));
    // Shows that no record was added or dropped, and guards the indexing below.
    ASSERT_EQ(after.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        struct utmp expected = rows[i].entry;
        if (rows[i].marked) {
            EXPECT_EQ(after[i].ut_type, DEAD_PROCESS) << i;
            // For the row that was already DEAD_PROCESS, the new time is the only sign that it was
            // marked: its old value of 1000 would fail here.
            EXPECT_GE(after[i].ut_tv.tv_sec, start) << i;
            EXPECT_LE(after[i].ut_tv.tv_sec, end) << i;
            // Every other field stays as it was.
            expected.ut_type = DEAD_PROCESS;
            expected.ut_tv = after[i].ut_tv;
        }
        EXPECT_EQ(std::memcmp(&after[i], &expected, sizeof expected), 0) << "entry " << i;
    }
}

TEST_F(LoginRecords, NoLiveEntryOrNoFileMarksNothing) {
    EXPECT_FALSE(utmp_mark_dead("pts/3"));
    EXPECT_FALSE(exists(PATH_UTMP)) << "utmp was created";

    // Each record misses one condition: the first has the right line but no user, the second a
    // user but another line.
    const std::string bytes = as_bytes(
        {make_entry(LOGIN_PROCESS, "pts/3", "", 1), make_entry(USER_PROCESS, "pts/4", "bob", 2)});
    ASSERT_TRUE(write_file(PATH_UTMP, bytes + "partial"));  // a torn tail is not a record
    EXPECT_FALSE(utmp_mark_dead("pts/3"));
    EXPECT_EQ(read_file(PATH_UTMP), bytes + "partial");
}

TEST_F(LoginRecords, WtmpRecordCarriesTypePidLineUserHostCutToTheirWidths) {
    struct Case {
        const char *user;
        const char *host;
        short type;
    };
    // Both are longer than their fields, 32 and 256 bytes on Linux, so the record must hold the
    // first 32 and 256 characters with no terminator.
    const std::string long_user(40, 'u');
    const std::string long_host(300, 'h');
    // wtmp_append is given no type: an empty user is what makes the record DEAD_PROCESS.
    const std::vector<Case> cases = {
        {"alice", "client.example", USER_PROCESS},
        {"", "", DEAD_PROCESS},
        {long_user.c_str(), long_host.c_str(), USER_PROCESS},
    };
    // An earlier record in the file shows that the new one is added behind it and does not replace
    // it.
    const std::string previous = as_bytes({make_entry(USER_PROCESS, "pts/9", "zed", 9)});
    for (const Case &c : cases) {
        ASSERT_TRUE(write_file(PATH_WTMP, previous));
        const time_t start = time(nullptr);
        wtmp_append("pts/3", c.user, c.host);
        const time_t end = time(nullptr);
        const std::string bytes = read_file(PATH_WTMP);
        ASSERT_EQ(bytes.size(), 2 * sizeof(struct utmp)) << c.user;
        EXPECT_EQ(bytes.substr(0, previous.size()), previous);
        const struct utmp got = as_entries(bytes)[1];

        struct utmp expected;
        std::memset(&expected, 0, sizeof expected);  // id, addr and padding all zero
        expected.ut_type = c.type;
        expected.ut_pid = getpid();
        std::memcpy(expected.ut_line, "pts/3", 5);
        std::memcpy(expected.ut_user, c.user,
                    std::min(std::strlen(c.user), sizeof expected.ut_user));
        std::memcpy(expected.ut_host, c.host,
                    std::min(std::strlen(c.host), sizeof expected.ut_host));
        EXPECT_GE(got.ut_tv.tv_sec, start);
        EXPECT_LE(got.ut_tv.tv_sec, end);
        expected.ut_tv = got.ut_tv;
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof expected), 0) << "user " << c.user;
    }
}

TEST_F(LoginRecords, MissingWtmpIsNotCreated) {
    wtmp_append("pts/3", "", "");
    EXPECT_FALSE(exists(PATH_WTMP));
}

TEST_F(LoginRecords, ShortOrFailedWtmpWriteLeavesThePreviousLength) {
    const std::string previous = as_bytes(
        {make_entry(USER_PROCESS, "pts/9", "zed", 9), make_entry(DEAD_PROCESS, "pts/9", "", 9)});
    struct Case {
        const char *name;
        rlim_t limit;
    };
    // With 384-byte records, as on x86_64, previous is 768 bytes. A limit of 868 lets 100 bytes of
    // the new record through, and a limit of 768 lets none.
    const std::vector<Case> cases = {
        {"write cut short", previous.size() + 100},
        {"write refused (EFBIG)", previous.size()},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(write_file(PATH_WTMP, previous));
        // The size limit and the ignored signal end with the child, so they cannot affect later
        // writes by the test process.
        const pid_t pid = fork();
        if (pid == 0) {
            // By default SIGXFSZ would kill the child at the limit; ignored, it lets write fail
            // with EFBIG.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{c.limit, c.limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
            wtmp_append("pts/3", "", "");
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        EXPECT_EQ(read_file(PATH_WTMP), previous) << c.name;
    }
}
