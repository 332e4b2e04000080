// The network child's top: its start, and the terminal-type discovery of the opening.
#pragma once

#include "common/common.h"

namespace korvind {

// ---- network_child.cpp ----
// The network child, from the fork to its end: confines itself, runs the opening, asks
// the monitor for the launch, and relays the session. Never returns.
[[noreturn]] void network_child_main(const NetworkChildStart &start);

// ---- terminal_type.cpp ----
// Terminal-type discovery in two halves: the first requests are queued, then the answers
// are awaited and the terminal type settled, so that start-up can do work of its own
// while the requests travel.
void request_terminal_information();
void await_terminal_information();

// Test hooks: pieces of the files above that only the tests call from outside ---------
// Both halves of terminal-type discovery in a row.
void discover_terminal_type();

}  // namespace korvind
