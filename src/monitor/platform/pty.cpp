// Finding a free pseudo-terminal pair: the statically named pairs where the system has
// them, else the multiplexed master.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/channel.h"
#include "common/common.h"
#include "common/global.h"
#include "common/paths.h"
#include "monitor/platform/platform.h"

namespace korvind {

namespace {

constexpr char BANK_LETTERS[] = "pqrs";
constexpr char UNIT_CHARS[] = "0123456789abcdef";

// Current kernels have no static pairs; the multiplexed master gives a /dev/pts/N slave,
// which fits line_name and is used downstream like any slave path.
int open_multiplexed_pty() {
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 ||
        ptsname_r(fd, line_name.data(), line_name.size()) != 0) {
        close(fd);
        line_name[0] = '\0';
        return -1;
    }
    return fd;
}

}  // namespace

int scan_static_ptys(const char *dev_dir, char *slave_path, std::size_t slave_path_size) {
    std::array<char, 256> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/ptyXX", dev_dir);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size() ||
        static_cast<std::size_t>(length) >= slave_path_size)
        return -1;
    // "/dev/ptyXY": the 'p' of "pty" is byte 5, the bank byte 8, the unit byte 9.
    const std::size_t kind = static_cast<std::size_t>(length) - 5;
    const std::size_t bank = static_cast<std::size_t>(length) - 2;
    const std::size_t unit = static_cast<std::size_t>(length) - 1;

    for (const char *letter = BANK_LETTERS; *letter != '\0'; ++letter) {
        path[bank] = *letter;
        path[unit] = '0';
        struct stat st {};
        // A bank without its first master means no bank after it either.
        if (stat(path.data(), &st) != 0) return -1;
        for (const char *c = UNIT_CHARS; *c != '\0'; ++c) {
            path[unit] = *c;
            const int fd = open(path.data(), O_RDWR | O_CLOEXEC);
            // Descriptor 0 stays open and is skipped: closing it would only hand the
            // same number to the next open.
            if (fd > 0) {
                path[kind] = 't';
                std::memcpy(slave_path, path.data(), static_cast<std::size_t>(length) + 1);
                return fd;
            }
        }
    }
    return -1;
}

int allocate_pty() {
    std::array<char, 256> first{};
    std::snprintf(first.data(), first.size(), "%s/ptyp0", PATH_DEV);
    struct stat st {};
    if (stat(first.data(), &st) != 0) return open_multiplexed_pty();
    return scan_static_ptys(PATH_DEV, line_name.data(), line_name.size());
}

int open_pty_slave(const char *path) {
    // Failures are not examined here: the open below is what decides.
    if (chown(path, 0, 0) != 0) {
    }
    if (chmod(path, 0600) != 0) {
    }
    return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

}  // namespace korvind
