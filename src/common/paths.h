// Every fixed path of the platform, and the separation user, in one place. The values
// come from CMake cache variables (see CMakeLists.txt); there is no run-time override.
#pragma once

namespace korvind {

#ifndef KORVIND_PATH_SESSGATE
#define KORVIND_PATH_SESSGATE "/bin/sessgate"
#endif
#ifndef KORVIND_PATH_ISSUE_NET
#define KORVIND_PATH_ISSUE_NET "/etc/issue.net"
#endif
#ifndef KORVIND_PATH_UTMP
#define KORVIND_PATH_UTMP "/var/run/utmp"
#endif
#ifndef KORVIND_PATH_WTMP
#define KORVIND_PATH_WTMP "/var/log/wtmp"
#endif
#ifndef KORVIND_PATH_DEV
#define KORVIND_PATH_DEV "/dev"
#endif
#ifndef KORVIND_PATH_SETTINGS
#define KORVIND_PATH_SETTINGS "/etc/korvind/korvind.conf"
#endif
#ifndef KORVIND_PATH_RUN_DIR
#define KORVIND_PATH_RUN_DIR "/run/korvind"
#endif
#ifndef KORVIND_SEPARATION_USER
#define KORVIND_SEPARATION_USER "korvind"
#endif

inline constexpr const char *PATH_SESSGATE = KORVIND_PATH_SESSGATE;
inline constexpr const char *PATH_ISSUE_NET = KORVIND_PATH_ISSUE_NET;
inline constexpr const char *PATH_UTMP = KORVIND_PATH_UTMP;
inline constexpr const char *PATH_WTMP = KORVIND_PATH_WTMP;
inline constexpr const char *PATH_DEV = KORVIND_PATH_DEV;
// The administrator's settings (admission limits), and the directory of the table of
// running sessions that every korvind process of the host shares.
inline constexpr const char *PATH_SETTINGS = KORVIND_PATH_SETTINGS;
inline constexpr const char *PATH_SESSION_TABLE = KORVIND_PATH_RUN_DIR "/sessions";
// Made by the first monitor of a boot that finds no Landlock, which says so in the log.
inline constexpr const char *PATH_LANDLOCK_MARK = KORVIND_PATH_RUN_DIR "/no-landlock";
inline constexpr const char *PATH_DEV_TTY = "/dev/tty";
inline constexpr const char *PATH_PTMX = "/dev/ptmx";
// The user the network child runs as, which reads the client's bytes without privilege.
inline constexpr const char *SEPARATION_USER = KORVIND_SEPARATION_USER;

}  // namespace korvind
