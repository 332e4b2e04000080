#include "sandbox.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace korvind_test {

bool enter_private_mount_namespace() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // The new namespace starts with copies of the old mounts, shared ones included; without this
    // recursive switch to private, later mounts would propagate back to the machine.
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool mount_tmpfs(const std::string &dir) {
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

bool bind_file(const std::string &source, const std::string &target) {
    struct stat st {};
    // A bind mount needs an existing target, so an empty file serves as the mount point.
    if (stat(target.c_str(), &st) != 0) {
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        close(fd);
    }
    return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

namespace {

// An overlay on dir whose upper layer is a fresh tmpfs, with a whiteout for the entry
// named hidden (when it is not empty). The tmpfs is staged on a directory under /tmp, then
// detached from it and the directory removed: the overlay keeps its layers alive, and
// nothing is left behind in /tmp.
bool overlay_with_whiteout(const std::string &dir, const std::string &hidden) {
    const std::string base = make_temp_dir("overlay");
    if (base.empty()) return false;
    bool ok = mount_tmpfs(base);
    const std::string upper = base + "/upper", work = base + "/work";
    ok = ok && mkdir(upper.c_str(), 0755) == 0 && mkdir(work.c_str(), 0755) == 0;
    // A character device 0/0 in the upper layer is a whiteout: the entry is gone.
    if (ok && !hidden.empty())
        ok = mknod((upper + "/" + hidden).c_str(), S_IFCHR, makedev(0, 0)) == 0;
    const std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    ok = ok && mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) == 0;
    const int saved = errno;
    (void)umount2(base.c_str(), MNT_DETACH);
    (void)rmdir(base.c_str());
    errno = saved;
    return ok;
}

}  // namespace

bool overlay_dir(const std::string &dir) { return overlay_with_whiteout(dir, ""); }

bool hide_path(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return false;
    return overlay_with_whiteout(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1));
}

bool overlay_usr_bin() { return overlay_dir("/usr/bin"); }

bool enter_private_dev() {
    if (!enter_private_mount_namespace() || !mount_tmpfs("/dev")) return false;
    if (mkdir("/dev/pts", 0755) != 0 ||
        mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
        return false;
    // The relative link resolves to /dev/pts/ptmx, so opening /dev/ptmx allocates from the new
    // devpts instance.
    return symlink("pts/ptmx", "/dev/ptmx") == 0 &&
           mknod("/dev/tty", S_IFCHR | 0666, makedev(5, 0)) == 0 &&
           mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) == 0;
}

namespace {

// The directories the test process made, removed when it exits normally. The pid is taken
// before main: children that call exit() share the list, but the directories are not
// theirs, and what a child makes before its exec is not recorded.
const pid_t test_process = getpid();

struct TempDirs {
    pid_t maker = test_process;
    std::vector<std::string> dirs;
};

TempDirs &temp_dirs() {
    static TempDirs *list = new TempDirs;  // outlives every static destructor
    return *list;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    (void)remove(path);
    return 0;
}

void remove_temp_dirs() {
    TempDirs &list = temp_dirs();
    if (getpid() != list.maker) return;
    for (auto dir = list.dirs.rbegin(); dir != list.dirs.rend(); ++dir) {
        // What a test mounted there goes first, so that only the directory's own files,
        // never those of a mounted tree, are removed.
        for (int i = 0; i < 8 && umount2(dir->c_str(), MNT_DETACH) == 0; ++i) {
        }
        (void)nftw(dir->c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    }
}

}  // namespace

std::string make_temp_dir(const std::string &tag) {
    std::string templ = "/tmp/korvind-" + tag + "-XXXXXX";
    char *dir = mkdtemp(templ.data());
    if (dir == nullptr) return std::string();
    TempDirs &list = temp_dirs();
    if (list.dirs.empty() && getpid() == list.maker) (void)std::atexit(remove_temp_dirs);
    if (getpid() == list.maker) list.dirs.emplace_back(dir);
    return std::string(dir);
}

std::string drain(int fd, int timeout_ms) {
    std::string out;
    char buf[512];
    pollfd pfd{fd, POLLIN, 0};
    // The timeout starts again after each read, so it limits silence and not the total time. A
    // hang-up also wakes poll, and the read then ends the loop.
    while (poll(&pfd, 1, timeout_ms) > 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool write_file(const std::string &path, const std::string &contents, int mode) {
    // The mode counts only when the file is created; an existing file keeps its permissions.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    close(fd);
    return ok;
}

}  // namespace korvind_test
