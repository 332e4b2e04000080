// The rules for what the network child hands the monitor: the child applies them to
// what the client sent, and the monitor checks them again, believing nothing.
#include <termios.h>

#include <algorithm>
#include <array>

#include "common/common.h"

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

bool terminal_name_acceptable(const char *name) {
    if (name == nullptr || *name == '\0') return false;
    for (const char *p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '.' && c != '_' && c != '+') return false;
    }
    return true;
}

}  // namespace korvind
