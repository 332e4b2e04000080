// The environment the login front end gets: a record of its own, handed to execve, never
// the process environment. The inherited TZ entry and one slot of fixed size for each
// variable a client may set, listed in the order setenv and unsetenv would leave them.
// setenv itself would do: but the C library keeps every value it ever replaced, so a
// client that repeats a suboption could make the daemon grow without end. Here the
// memory is the slots, however many suboptions arrive; once the front end has started
// nothing is stored at all, since its environment was fixed at the exec.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/common.h"
#include "common/global.h"

namespace korvind {

namespace {

constexpr std::string_view client_variables[] = {"TERM", "DISPLAY", "USER", "LOGNAME",
                                                 "POSIXLY_CORRECT"};
constexpr std::size_t VARIABLE_COUNT = std::size(client_variables);
constexpr std::size_t LONGEST_NAME = 15;  // POSIXLY_CORRECT

// "NAME=value": any value a suboption can carry fits.
using Slot = std::array<char, LONGEST_NAME + 1 + SUBOPT_SIZE + 1>;
std::array<Slot, VARIABLE_COUNT> slots{};

// Entry 0 is TZ when it was inherited; the set variables follow, then the end mark.
char *tz_entry = nullptr;
std::array<char *, VARIABLE_COUNT> order{};  // the set slots, oldest name first
std::size_t set_count = 0;
bool frozen = false;

int slot_of(const char *name) {
    for (std::size_t i = 0; i < VARIABLE_COUNT; ++i)
        if (client_variables[i] == name) return static_cast<int>(i);
    return -1;
}

// Where a slot's entry stands in the order; set_count when the variable is not set.
std::size_t place_of(const char *entry) {
    std::size_t k = 0;
    while (k < set_count && order[k] != entry) ++k;
    return k;
}

// Rebuilds session_environ from the slots.
void install() {
    std::size_t n = 0;
    if (tz_entry != nullptr) session_environ[n++] = tz_entry;
    for (std::size_t i = 0; i < set_count; ++i) session_environ[n++] = order[i];
    session_environ[n] = nullptr;
}

}  // namespace

std::array<char *, SESSION_ENVIRON_SIZE> session_environ{};

static_assert(SESSION_ENVIRON_SIZE == 1 + VARIABLE_COUNT + 1, "TZ, the slots and the end");

bool env_name_allowed(const char *name) { return slot_of(name) >= 0; }

const char *client_variable_name(int number) {
    if (number < 0 || static_cast<std::size_t>(number) >= VARIABLE_COUNT) return nullptr;
    return client_variables[static_cast<std::size_t>(number)].data();
}

bool display_acceptable(const char *display) {
    for (const char *p = display; *p != '\0'; ++p)
        if (*p <= ' ' || *p > '~') return false;
    return true;
}

void reset_environment() {
    // The very entry "TZ=..." of the inherited environment is kept, not a copy of it.
    char *tz = std::getenv("TZ");
    tz_entry = tz != nullptr ? tz - 3 : nullptr;
    set_count = 0;
    frozen = false;
    install();
}

void set_client_variable(const char *name, const char *value) {
    const int i = slot_of(name);
    if (frozen || i < 0) return;
    // A display that is not acceptable is not exported; an earlier one stays.
    if (client_variables[static_cast<std::size_t>(i)] == "DISPLAY" && !display_acceptable(value))
        return;
    Slot &slot = slots[static_cast<std::size_t>(i)];
    const std::size_t name_length = client_variables[i].size();
    const std::size_t value_length = std::strlen(value);
    if (name_length + 1 + value_length >= slot.size()) return;  // no suboption is this long

    char *entry = slot.data();
    const bool listed = place_of(entry) < set_count;
    std::memcpy(entry, name, name_length);
    entry[name_length] = '=';
    std::memcpy(entry + name_length + 1, value, value_length + 1);
    // A variable set again keeps its place, a new one goes last, as with setenv.
    if (!listed) order[set_count++] = entry;
    install();
}

void unset_client_variable(const char *name) {
    const int i = slot_of(name);
    if (frozen || i < 0) return;
    std::size_t k = place_of(slots[static_cast<std::size_t>(i)].data());
    if (k == set_count) return;
    // The later ones move up, as with unsetenv.
    for (; k + 1 < set_count; ++k) order[k] = order[k + 1];
    --set_count;
    install();
}

void freeze_environment() { frozen = true; }

const char *client_variable(const char *name) {
    const int i = slot_of(name);
    if (i < 0) return nullptr;
    const char *entry = slots[static_cast<std::size_t>(i)].data();
    if (place_of(entry) == set_count) return nullptr;
    return entry + client_variables[static_cast<std::size_t>(i)].size() + 1;  // past "NAME="
}

int client_variable_at(std::size_t k, const char **value) {
    if (k >= set_count) return -1;
    // The slots lie one after the other: the entry's place says whose it is.
    const auto i = static_cast<std::size_t>(order[k] - slots[0].data()) / sizeof(Slot);
    *value = order[k] + client_variables[i].size() + 1;  // past "NAME="
    return static_cast<int>(i);
}

}  // namespace korvind
