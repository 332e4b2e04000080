// Descriptors a careless launcher leaves open: none of them is ours, and any of them
// would push our own descriptors upward (past select's limits) and hold what it leads to.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "common/channel.h"
#include "common/common.h"
#include "monitor/platform/platform.h"

namespace korvind {

void close_inherited_descriptors() {
    if (close_range(3, ~0U, 0) == 0) return;

    // Kernels before 5.9: close what /proc lists, or, without /proc, every possible one.
    if (DIR *d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        int found[256];
        for (;;) {
            // Closing while reading the directory could skip entries: collect, close, rescan.
            std::size_t n = 0;
            rewinddir(d);
            while (dirent *e = readdir(d)) {
                char *end = nullptr;
                const long fd = std::strtol(e->d_name, &end, 10);
                if (*end != '\0' || e->d_name[0] == '\0' || fd <= 2 || fd == own) continue;
                found[n++] = static_cast<int>(fd);
                if (n == sizeof found / sizeof found[0]) break;
            }
            if (n == 0) break;
            for (std::size_t i = 0; i < n; ++i) (void)close(found[i]);
        }
        closedir(d);
        return;
    }
    struct rlimit lim {};
    const long limit = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                           ? static_cast<long>(lim.rlim_cur)
                           : sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < limit; ++fd) (void)close(static_cast<int>(fd));
}

}  // namespace korvind
