// The working copy of the pty's attributes. Every change is load, change, store, so the
// pty stays the one source of truth; store writes only when the copy really differs.
#include <termios.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/common.h"
#include "network/session/state.h"
#include "network/terminal/terminal.h"

namespace korvind {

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

void set_echo(bool on) {
    if (on)
        term_modes.c_lflag |= ECHO;
    else
        term_modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
}

void set_binary_in(bool on) {
    if (on)
        term_modes.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);
    else
        term_modes.c_iflag |= ISTRIP;
}

void set_binary_out(bool on) {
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

void set_input_speed(int speed) { (void)cfsetispeed(&term_modes, speed_code_for(speed)); }

void set_output_speed(int speed) { (void)cfsetospeed(&term_modes, speed_code_for(speed)); }

}  // namespace korvind
