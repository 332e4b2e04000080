// Terminal modes, speeds and special characters, on a real pty pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "common/common.h"
#include "monitor/terminal/terminal.h"
#include "network/session/state.h"
#include "network/terminal/terminal.h"

using namespace korvind;

namespace {

// A pty pair with the master as pty_fd; the slave is the "second descriptor" through
// which a test changes the attributes behind the working copy's back.
struct PtyPair {
    int master = -1;
    int slave = -1;
    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        pty_fd = master;
    }
    ~PtyPair() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    struct termios attrs() const {
        struct termios t {};
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        return t;
    }
    void set_cc(int slot, cc_t value) const {
        struct termios t = attrs();
        t.c_cc[slot] = value;
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    }
};

}  // namespace

TEST(TermModes, StoreWithoutChangeLeavesOtherWritersAlone) {
    PtyPair pty;
    ASSERT_GE(pty.slave, 0);
    pty.set_cc(VINTR, 0x03);

    load_term_modes();
    pty.set_cc(VINTR, 0x07);  // the program on the slave changes its interrupt key
    store_term_modes();
    EXPECT_EQ(pty.attrs().c_cc[VINTR], 0x07) << "an unchanged copy must not be written back";

    // With a change, the whole copy is written: the copy's VINTR comes back as well.
    load_term_modes();
    pty.set_cc(VINTR, 0x05);
    const bool echo = (term_modes.c_lflag & ECHO) != 0;
    set_echo(!echo);
    store_term_modes();
    const struct termios now = pty.attrs();
    EXPECT_EQ((now.c_lflag & ECHO) != 0, !echo);
    EXPECT_EQ(now.c_cc[VINTR], 0x07);
}

TEST(TermModes, SettersChangeOnlyTheirBitsAndReachThePty) {
    PtyPair pty;
    ASSERT_GE(pty.slave, 0);

    load_term_modes();
    term_modes.c_cflag = (term_modes.c_cflag & ~CSIZE) | CS5;
    term_modes.c_iflag &= ~ISTRIP;
    const struct termios before = term_modes;

    set_binary_out(1);
    EXPECT_EQ(term_modes.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(term_modes.c_cflag & PARENB, 0u);
    EXPECT_EQ(term_modes.c_oflag & OPOST, 0u);
    set_binary_out(0);
    EXPECT_EQ(term_modes.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    EXPECT_NE(term_modes.c_cflag & PARENB, 0u);
    EXPECT_NE(term_modes.c_oflag & OPOST, 0u);

    set_binary_in(0);
    EXPECT_NE(term_modes.c_iflag & ISTRIP, 0u) << "binary input off sets ISTRIP even if clear";
    set_binary_in(1);
    EXPECT_EQ(term_modes.c_iflag & ISTRIP, 0u);

    set_echo(1);
    EXPECT_NE(term_modes.c_lflag & ECHO, 0u);
    set_echo(0);
    EXPECT_EQ(term_modes.c_lflag & ECHO, 0u);

    // No other bit moved.
    const tcflag_t cflag_bits = CSIZE | PARENB;
    EXPECT_EQ(term_modes.c_cflag & ~cflag_bits, before.c_cflag & ~cflag_bits);
    EXPECT_EQ(term_modes.c_oflag & ~OPOST, before.c_oflag & ~OPOST);
    EXPECT_EQ(term_modes.c_iflag & ~ISTRIP, before.c_iflag & ~ISTRIP);
    EXPECT_EQ(term_modes.c_lflag & ~ECHO, before.c_lflag & ~ECHO);

    // The Linux pty driver forces CS8 without parity on itself, so only the iflag, oflag
    // and lflag bits can be seen through it.
    set_binary_out(0);
    store_term_modes();
    const struct termios now = pty.attrs();
    EXPECT_NE(now.c_oflag & OPOST, 0u);
    EXPECT_EQ(now.c_iflag & ISTRIP, 0u);
    EXPECT_EQ(now.c_lflag & ECHO, 0u);
}

TEST(TermModes, SpeedsRoundUpAndStopAt9600) {
    struct Case {
        int speed;
        speed_t code;
    };
    const Case cases[] = {
        {134, B134},    {135, B150},    {4800, B4800},   {4801, B9600}, {9600, B9600},
        {19200, B9600}, {38400, B9600}, {115200, B9600}, {0, B0},       {-1, B0},
        {-100000, B0},  {1, B50},       {2400, B2400},   {2401, B4800},
    };
    for (const Case &c : cases) EXPECT_EQ(speed_code_for(c.speed), c.code) << c.speed;
}

TEST(TermModes, SpeedSettersApplyTheTableCodeToThePty) {
    PtyPair pty;
    ASSERT_GE(pty.slave, 0);
    // This platform keeps one line speed for both directions (the C library's
    // cfsetispeed writes the same CBAUD bits), so each setter is observed on its own.
    load_term_modes();
    set_input_speed(1000);  // rounds up to 1200
    EXPECT_EQ(cfgetispeed(&term_modes), static_cast<speed_t>(B1200));
    store_term_modes();
    struct termios now = pty.attrs();
    EXPECT_EQ(cfgetispeed(&now), static_cast<speed_t>(B1200));

    load_term_modes();
    set_output_speed(19200);  // capped at 9600
    EXPECT_EQ(cfgetospeed(&term_modes), static_cast<speed_t>(B9600));
    store_term_modes();
    now = pty.attrs();
    EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B9600));
}

TEST(SpecialChars, DefaultsFollowThePtyCharacters) {
    PtyPair pty;
    ASSERT_GE(pty.slave, 0);
    pty.set_cc(VINTR, 0x03);
    pty.set_cc(VEOL, 0);  // a slot holding 0 still counts as the function's slot

    load_slc_defaults();

    struct Expected {
        int function;
        std::uint8_t flag;
        int slot;  // -1: none
    };
    const Expected table[] = {
        {SLC_SYNCH, 0x03, -1},    {SLC_BRK, 0x03, -1},       {SLC_IP, 0x62, VINTR},
        {SLC_AO, 0x22, VDISCARD}, {SLC_AYT, 0x03, -1},       {SLC_EOR, 0x03, -1},
        {SLC_ABORT, 0x62, VQUIT}, {SLC_EOF, 0x02, VEOF},     {SLC_SUSP, 0x42, VSUSP},
        {SLC_EC, 0x02, VERASE},   {SLC_EL, 0x02, VKILL},     {SLC_EW, 0x02, VWERASE},
        {SLC_RP, 0x02, VREPRINT}, {SLC_LNEXT, 0x02, VLNEXT}, {SLC_XON, 0x02, VSTART},
        {SLC_XOFF, 0x02, VSTOP},  {SLC_FORW1, 0x02, VEOL},   {SLC_FORW2, 0x02, VEOL2},
    };
    const struct termios now = pty.attrs();
    for (const Expected &e : table) {
        const SlcEntry &entry = slc_table[e.function];
        EXPECT_EQ(entry.default_flag, e.flag) << "function " << e.function;
        EXPECT_EQ(entry.current_flag, 0) << "function " << e.function;
        EXPECT_EQ(entry.current_value, 0) << "function " << e.function;
        if (e.slot < 0) {
            EXPECT_EQ(entry.char_ptr, nullptr) << "function " << e.function;
            EXPECT_EQ(entry.default_value, 0) << "function " << e.function;
        } else {
            EXPECT_EQ(entry.char_ptr, &term_modes.c_cc[e.slot]) << "function " << e.function;
            EXPECT_EQ(entry.default_value, now.c_cc[e.slot]) << "function " << e.function;
        }
    }
    EXPECT_EQ(slc_table[SLC_IP].default_value, 0x03);
    EXPECT_EQ(slc_table[SLC_FORW1].default_value, 0);
    EXPECT_EQ(slc_table[0].default_flag, 0);
    EXPECT_EQ(slc_table[0].char_ptr, nullptr);

    // The slot reference shows what the pty has after the next load.
    pty.set_cc(VINTR, 0x10);
    load_term_modes();
    EXPECT_EQ(*slc_table[SLC_IP].char_ptr, 0x10);
}

TEST(SpecialChars, UnknownFunctionsAreNotSupported) {
    for (int function : {0, 19, -1, 255}) {
        std::uint8_t value = 0x55;
        cc_t *slot = &term_modes.c_cc[0];
        EXPECT_EQ(slc_default_for(function, &value, &slot), SLC_NOSUPPORT) << function;
        EXPECT_EQ(value, 0) << function;
        EXPECT_EQ(slot, nullptr) << function;
    }
}
