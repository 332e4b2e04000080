// The loops that drive the protocol engine: ttloop while the opening waits for the
// client, then the relay loop for the rest of the session.
#pragma once

namespace korvind {

// ---- ttloop.cpp ----
// Flushes net_out, blocks for one read of client input and decodes it. Ends the process
// (status 1, no login records) when the client has gone or the read fails.
void ttloop();

// ---- relay_loop.cpp ----
[[noreturn]] void relay_loop(int net, int pty);

}  // namespace korvind
