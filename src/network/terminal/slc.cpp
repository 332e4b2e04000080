// Special characters: for each TELNET special-character function, its default level and
// flags and the c_cc slot of term_modes that holds its character. The slot is kept as a
// reference so that a fresh load_term_modes shows what the pty has now.
#include <termios.h>

#include <array>
#include <cstdint>

#include "common/common.h"
#include "network/session/state.h"
#include "network/terminal/terminal.h"

namespace korvind {

namespace {

inline constexpr int NO_SLOT = -1;

struct SlcDefault {
    int slot;  // index into c_cc, or NO_SLOT
    std::uint8_t flag;
};

constexpr std::uint8_t VARIABLE_FLUSH_BOTH = SLC_VARIABLE | SLC_FLUSHIN | SLC_FLUSHOUT;

// Indexed by function number; entry 0 is not a function.
constexpr std::array<SlcDefault, NSLC + 1> slc_defaults{{
    {NO_SLOT, SLC_NOSUPPORT},                 // 0
    {NO_SLOT, SLC_DEFAULT},                   // SYNCH
    {NO_SLOT, SLC_DEFAULT},                   // BRK
    {VINTR, VARIABLE_FLUSH_BOTH},             // IP
    {VDISCARD, SLC_VARIABLE | SLC_FLUSHOUT},  // AO
    {NO_SLOT, SLC_DEFAULT},                   // AYT
    {NO_SLOT, SLC_DEFAULT},                   // EOR
    {VQUIT, VARIABLE_FLUSH_BOTH},             // ABORT
    {VEOF, SLC_VARIABLE},                     // EOF
    {VSUSP, SLC_VARIABLE | SLC_FLUSHIN},      // SUSP
    {VERASE, SLC_VARIABLE},                   // EC
    {VKILL, SLC_VARIABLE},                    // EL
    {VWERASE, SLC_VARIABLE},                  // EW
    {VREPRINT, SLC_VARIABLE},                 // RP
    {VLNEXT, SLC_VARIABLE},                   // LNEXT
    {VSTART, SLC_VARIABLE},                   // XON
    {VSTOP, SLC_VARIABLE},                    // XOFF
    {VEOL, SLC_VARIABLE},                     // FORW1
    {VEOL2, SLC_VARIABLE},                    // FORW2
}};
static_assert(slc_defaults[SLC_IP].flag == 0x62 && slc_defaults[SLC_AO].flag == 0x22 &&
              slc_defaults[SLC_SUSP].flag == 0x42);

}  // namespace

std::uint8_t slc_default_for(int function, std::uint8_t *value, cc_t **slot) {
    *value = 0;
    *slot = nullptr;
    if (function < 1 || function > NSLC) return SLC_NOSUPPORT;
    const SlcDefault &def = slc_defaults[static_cast<std::size_t>(function)];
    if (def.slot != NO_SLOT) {
        *slot = &term_modes.c_cc[def.slot];
        *value = **slot;
    }
    return def.flag;
}

void load_slc_defaults() {
    load_term_modes();
    for (int function = 1; function <= NSLC; ++function) {
        SlcEntry &entry = slc_table[static_cast<std::size_t>(function)];
        entry.default_flag = slc_default_for(function, &entry.default_value, &entry.char_ptr);
        entry.current_flag = SLC_NOSUPPORT;
        entry.current_value = 0;
    }
}

}  // namespace korvind
