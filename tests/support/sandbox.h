// Test helpers for private worlds: a mount namespace of the test's own, where fixture
// files can sit at the daemon's fixed paths without touching the machine.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace korvind_test {

// Tests that need root (mount namespaces, device ownership, login records) skip with a
// clear message instead of passing silently.
#define KORVIND_REQUIRE_ROOT()                                                       \
    do {                                                                             \
        if (geteuid() != 0) GTEST_SKIP() << "needs root (mount namespace, devices)"; \
    } while (0)

// Moves the calling process into a mount namespace of its own whose mounts do not
// propagate back. Returns false (with errno set) on failure.
bool enter_private_mount_namespace();

// Mounts a fresh tmpfs on dir. Returns false on failure.
bool mount_tmpfs(const std::string &dir);

// Bind-mounts source onto target; target (a file) is created when it is missing, which
// only makes sense on a tmpfs of the test's own namespace.
bool bind_file(const std::string &source, const std::string &target);

// Makes a directory writable inside the namespace: an overlay whose upper layer is a
// tmpfs. Files written there vanish with the namespace.
bool overlay_dir(const std::string &dir);

// Hides path (a file or a directory) inside the namespace: an overlay on its parent
// directory whose tmpfs upper layer holds a whiteout for it. False on failure.
bool hide_path(const std::string &path);

// Makes /usr/bin (and so /bin) writable inside the namespace: an overlay whose upper
// layer is a tmpfs. Files written there vanish with the namespace.
bool overlay_usr_bin();

// Enters a private mount namespace with a /dev of its own: a tmpfs holding a private
// devpts instance (so chown and chmod of a slave touch nothing real), /dev/ptmx,
// /dev/tty and /dev/null.
bool enter_private_dev();

// A fresh directory under /tmp, removed by nobody: tests are short-lived.
std::string make_temp_dir(const std::string &tag);

// Everything a descriptor delivers until it has been quiet for timeout_ms (or ends).
std::string drain(int fd, int timeout_ms = 3000);

// Whole contents of a file ("" when it cannot be read), and writing one.
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &contents, int mode = 0644);

}  // namespace korvind_test
