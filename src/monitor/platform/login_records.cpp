// Logout records in utmp and wtmp, in the platform's own record layout. Called from
// session cleanup, so only async-signal-safe calls: no stdio, no allocation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/channel.h"
#include "common/common.h"
#include "common/paths.h"
#include "monitor/platform/platform.h"

namespace korvind {

namespace {

constexpr ssize_t RECORD_SIZE = sizeof(struct utmp);

// Copies text into a fixed-width field: zero-padded, cut to the width, no terminator
// when full.
template <std::size_t Width>
void copy_field(char (&field)[Width], const char *text) {
    std::size_t i = 0;
    for (; i < Width && text[i] != '\0'; ++i) field[i] = text[i];
    for (; i < Width; ++i) field[i] = '\0';
}

ssize_t read_record(int fd, struct utmp *record) {
    ssize_t r;
    do {
        r = read(fd, record, sizeof *record);
    } while (r < 0 && errno == EINTR);
    return r;
}

void stamp_now(struct utmp *record) {
    record->ut_tv.tv_sec = static_cast<decltype(record->ut_tv.tv_sec)>(time(nullptr));
    record->ut_tv.tv_usec = 0;
}

}  // namespace

bool utmp_mark_dead(const char *line) {
    const int fd = open(PATH_UTMP, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool marked = false;
    struct utmp record;
    while (read_record(fd, &record) == RECORD_SIZE) {
        if (record.ut_user[0] == '\0') continue;
        if (std::strncmp(record.ut_line, line, sizeof record.ut_line) != 0) continue;
        record.ut_type = DEAD_PROCESS;
        stamp_now(&record);
        if (lseek(fd, -static_cast<off_t>(RECORD_SIZE), SEEK_CUR) >= 0) {
            if (write(fd, &record, sizeof record) != RECORD_SIZE) {
                // A failed rewrite leaves the entry as it was; the scan goes on.
            }
        }
        marked = true;
    }
    close(fd);
    return marked;
}

void wtmp_append(const char *line, const char *user, const char *host) {
    const int fd = open(PATH_WTMP, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    struct utmp record;
    std::memset(&record, 0, sizeof record);
    record.ut_type = user[0] != '\0' ? USER_PROCESS : DEAD_PROCESS;
    record.ut_pid = getpid();
    copy_field(record.ut_line, line);
    copy_field(record.ut_user, user);
    copy_field(record.ut_host, host);
    stamp_now(&record);
    if (write(fd, &record, sizeof record) != RECORD_SIZE) {
        // No partial record may stay behind for readers of the file.
        if (ftruncate(fd, st.st_size) != 0) {
        }
    }
    close(fd);
}

}  // namespace korvind
