// Names of options, commands and special-character functions, as the traces show them.
#include <array>

#include "common/codes.h"
#include "network/trace/trace.h"

namespace korvind {

namespace {

constexpr std::array<const char *, NTELOPTS> option_names = {
    "BINARY",
    "ECHO",
    "RCP",
    "SUPPRESS GO AHEAD",
    "NAME",
    "STATUS",
    "TIMING MARK",
    "RCTE",
    "NAOL",
    "NAOP",
    "NAOCRD",
    "NAOHTS",
    "NAOHTD",
    "NAOFFD",
    "NAOVTS",
    "NAOVTD",
    "NAOLFD",
    "EXTEND ASCII",
    "LOGOUT",
    "BYTE MACRO",
    "DATA ENTRY TERMINAL",
    "SUPDUP",
    "SUPDUP OUTPUT",
    "SEND LOCATION",
    "TERMINAL TYPE",
    "END OF RECORD",
    "TACACS UID",
    "OUTPUT MARKING",
    "TTYLOC",
    "3270 REGIME",
    "X.3 PAD",
    "NAWS",
    "TSPEED",
    "LFLOW",
    "LINEMODE",
    "XDISPLOC",
    "ENVIRON",
    "AUTHENTICATION",
    "ENCRYPT",
};
static_assert(option_names.back() != nullptr, "one name for every option code 0-38");

// Commands 236 (EOF) to 255 (IAC).
constexpr unsigned FIRST_COMMAND = xEOF;
constexpr std::array<const char *, 20> command_names = {
    "EOF", "SUSP", "ABORT", "EOR", "SE", "NOP",  "DMARK", "BRK", "IP",   "AO",
    "AYT", "EC",   "EL",    "GA",  "SB", "WILL", "WONT",  "DO",  "DONT", "IAC",
};
static_assert(FIRST_COMMAND + command_names.size() == 256 && command_names.back() != nullptr);

// Function 0 has no name of its own; the traces show it as "0".
constexpr std::array<const char *, 19> slc_names = {
    "0",  "SYNCH", "BRK", "IP", "AO",    "AYT", "EOR",  "ABORT", "EOF",   "SUSP",
    "EC", "EL",    "EW",  "RP", "LNEXT", "XON", "XOFF", "FORW1", "FORW2",
};

}  // namespace

const char *option_name(unsigned code) {
    return code < option_names.size() ? option_names[code] : nullptr;
}

const char *command_name(unsigned code) {
    return code >= FIRST_COMMAND && code - FIRST_COMMAND < command_names.size()
               ? command_names[code - FIRST_COMMAND]
               : nullptr;
}

const char *slc_name(unsigned code) { return code < slc_names.size() ? slc_names[code] : nullptr; }

const char *option_or_command_name(unsigned code) {
    const char *name = option_name(code);
    return name != nullptr ? name : command_name(code);
}

}  // namespace korvind
