/*
 * Builds filesystem views for tests out of Linux mounts, which disappear with the mount namespace
 * that holds them. The mount helpers act on whatever namespace the process is in, so a caller must
 * enter a private one first; enter_private_dev does both steps itself. The overlay helpers keep
 * their upper and work directories on a tmpfs of their own, mounted on a fresh temp directory. The
 * rest are small file and descriptor helpers.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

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

bool overlay_dir(const std::string &dir) {
    std::string base = make_temp_dir("overlay");
    if (!mount_tmpfs(base)) return false;
    // Overlayfs wants both directories on one filesystem, hence two siblings on the same tmpfs.
    std::string upper = base + "/upper", work = base + "/work";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) return false;
    std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    return mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) == 0;
}

bool hide_path(const std::string &path) {
    // "/etc/issue.net" gives the parent "/etc" and the whiteout upper + "/issue.net"; an entry
    // directly under the root has slash 0 and the parent "/". A path ending in a slash names no
    // entry and is refused.
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return false;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    std::string base = make_temp_dir("hide");
    if (base.empty() || !mount_tmpfs(base)) return false;
    std::string upper = base + "/upper", work = base + "/work";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) return false;
    // A character device 0/0 in the upper layer is a whiteout: the entry is gone.
    if (mknod((upper + path.substr(slash)).c_str(), S_IFCHR, makedev(0, 0)) != 0) return false;
    std::string opts = "lowerdir=" + parent + ",upperdir=" + upper + ",workdir=" + work;
    return mount("overlay", parent.c_str(), "overlay", 0, opts.c_str()) == 0;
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

std::string make_temp_dir(const std::string &tag) {
    std::string templ = "/tmp/korvind-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    char *dir = mkdtemp(templ.data());
    return dir ? std::string(dir) : std::string();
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
