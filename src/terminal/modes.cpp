// The working copy of the pty's attributes. Every change is load, change, store, so the
// pty stays the one source of truth; store writes only when the copy really differs.
#include <termios.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/global.h"
#include "terminal/terminal.h"

namespace korvind {

namespace {

struct SpeedRow {
    int speed;  // bits per second; -1 ends the table
    speed_t code;
};

// Requests round up to the next row. Everything above 4800 gets 9600: the rows for 19200
// and 38400 deliberately carry B9600 as well.
constexpr std::array<SpeedRow, 17> speed_table{{
    {0, B0},
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B9600},
    {38400, B9600},
    {-1, B9600},
}};
static_assert(speed_table.back().speed == -1, "the table ends with its end row");
// Every speed above the last row's takes the end row's code.
static_assert(LAUNCH_SPEED_MAX == speed_table[speed_table.size() - 2].speed + 1);

}  // namespace

void load_term_modes() {
    // A failed read keeps the previous contents; the saved copy follows either way.
    (void)tcgetattr(pty_fd, &term_modes);
    std::memcpy(&term_modes_saved, &term_modes, sizeof term_modes);
}

void store_term_modes() {
    // term_modes_saved is a byte copy of term_modes, and only members change after it, so
    // the padding bytes compare equal and a byte comparison finds exactly the changes.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    if (std::memcmp(&term_modes, &term_modes_saved, sizeof term_modes) != 0)
        (void)tcsetattr(pty_fd, TCSANOW, &term_modes);
}

void set_echo(int on) {
    if (on)
        term_modes.c_lflag |= ECHO;
    else
        term_modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
}

void set_binary_in(int on) {
    if (on)
        term_modes.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);
    else
        term_modes.c_iflag |= ISTRIP;
}

void set_binary_out(int on) {
    if (on) {
        term_modes.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        term_modes.c_cflag |= CS8;
        term_modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    } else {
        term_modes.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
        term_modes.c_cflag |= CS7 | PARENB;
        term_modes.c_oflag |= OPOST;
    }
}

speed_t speed_code_for(int speed) {
    for (const SpeedRow &row : speed_table) {
        if (row.speed == -1 || row.speed >= speed) return row.code;
    }
    return speed_table.back().code;
}

int launch_speed(int speed) {
    if (speed <= 0) return 0;
    return std::min(speed, LAUNCH_SPEED_MAX);
}

bool launch_speed_acceptable(int speed) { return speed >= 0 && speed <= LAUNCH_SPEED_MAX; }

void set_input_speed(int speed) { (void)cfsetispeed(&term_modes, speed_code_for(speed)); }

void set_output_speed(int speed) { (void)cfsetospeed(&term_modes, speed_code_for(speed)); }

}  // namespace korvind
