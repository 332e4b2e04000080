// An account that exists only inside the daemon's mount namespace, for sessions through
// the shipped sessgate and the system's own /bin/login.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "process.h"
#include "sandbox.h"
#include "session.h"

namespace korvind_test {

inline constexpr uid_t kTestUid = 4711;
inline constexpr const char *kTestUser = "kvtest";
inline constexpr const char *kTestPassword = "open sesame 42";

inline bool have_program(const char *path) { return access(path, X_OK) == 0; }

// passwd, shadow and group of the machine plus the test account, in the test's directory.
inline ::testing::AssertionResult add_test_account(SandboxOptions &o, const std::string &home) {
    RunResult hash =
        run_program({"openssl", "passwd", "-6", "-salt", "korvindsalt", kTestPassword}, [] {
            RunOptions ro;
            ro.path = "/usr/bin/openssl";
            return ro;
        }());
    if (!hash.exited || hash.exit_code != 0 || hash.out.size() < 10)
        return ::testing::AssertionFailure() << "openssl passwd: " << describe(hash);
    std::string crypted = hash.out.substr(0, hash.out.find('\n'));
    const std::string id = std::to_string(kTestUid);
    o.dir_files.push_back({"passwd", read_file("/etc/passwd") + kTestUser + ":x:" + id + ":" + id +
                                         ":korvind test:" + home + ":/bin/sh\n"});
    o.dir_files.push_back(
        {"shadow", read_file("/etc/shadow") + kTestUser + ":" + crypted + ":19000:0:99999:7:::\n"});
    o.dir_files.push_back({"group", read_file("/etc/group") + kTestUser + ":x:" + id + ":\n"});
    o.bind_files.push_back({"passwd", "/etc/passwd"});
    o.bind_files.push_back({"shadow", "/etc/shadow"});
    o.bind_files.push_back({"group", "/etc/group"});
    return ::testing::AssertionSuccess();
}

// No message of the day, so the shell's prompt is the first "$ " after the password.
inline void without_motd(SandboxOptions &o) {
    o.dir_files.push_back({"motd", ""});
    if (access("/etc/motd", F_OK) == 0) o.bind_files.push_back({"motd", "/etc/motd"});
}

// The test account's home: a directory of its own in the session's directory.
inline std::string test_home(const DaemonSession &s) { return s.dir() + "/home"; }

// The test account, with its home made.
inline ::testing::AssertionResult add_test_account_with_home(DaemonSession &s) {
    const std::string home = test_home(s);
    if (mkdir(home.c_str(), 0755) != 0)
        return ::testing::AssertionFailure() << "mkdir " << home << ": " << std::strerror(errno);
    if (chown(home.c_str(), kTestUid, kTestUid) != 0)
        return ::testing::AssertionFailure() << "chown " << home << ": " << std::strerror(errno);
    return add_test_account(s.opts, home);
}

}  // namespace korvind_test
