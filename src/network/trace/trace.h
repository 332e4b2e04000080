// The traces of the -D options: names of codes as the traces show them, the line of one
// negotiation event, and the decoded text of a suboption. All of it is queued in net_out
// through the trace primitives of output/.
#pragma once

#include <cstdint>
#include <span>

namespace korvind {

// ---- names.cpp ----
// Name of an option code (0-38) or command code (236-255), nullptr for any other code.
const char *option_or_command_name(unsigned code);
const char *option_name(unsigned code);  // 0-38, else nullptr
const char *slc_name(unsigned code);     // 0-18, else nullptr

// ---- trace.cpp ----
// "MESSAGE NAME\r\n" (or the code in decimal) queued in net_out.
void trace_option(const char *message, unsigned code);

// ---- dump.cpp ----
// Hexadecimal and text dump of count bytes, 20 to a line (the netdata and ptydata
// traces); a flush is asked before a line when the room before the mark runs short.
void trace_data(const char *label, std::span<const std::uint8_t> data);

// ---- trace_suboption.cpp ----
// Decoded text of one suboption; direction '<' received, '>' sent, 0 nested.
void trace_suboption(int direction, const std::uint8_t *data, int length);

// Test hooks: pieces of names.cpp that only the tests call from outside ---------------
const char *command_name(unsigned code);  // 236-255, else nullptr

}  // namespace korvind
