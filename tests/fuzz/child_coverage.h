// Coverage of the processes a target forks, handed back to the process that runs the
// inputs. A forked child's counters are copies: libFuzzer never sees them, and a child that
// ends with _exit (as the daemon's processes do) writes no profile in the coverage build.
// Before it ends, a child copies its counters into memory it shares with the target's
// process, with plain stores only, so that a process under the network child's system-call
// filter can do it too; after each input the target takes them into its own counters.
// Both kinds are handled: libFuzzer's 8-bit counters and clang's profile counters. In a
// build that has neither, the calls do nothing.
#pragma once

namespace korvind_fuzz {

// Once, before the first fork: maps the shared copy.
void share_child_coverage();
// In a child, before it ends: its counters into the shared copy (each counter keeps the
// larger of the two counts, so a line run in any process counts as run).
void hand_back_coverage();
// In the target's process once the input's children have ended: the shared copy into its
// own counters, the copy cleared for the next input.
void take_child_coverage();

}  // namespace korvind_fuzz
