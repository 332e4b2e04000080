// What the targets that run the daemon's relay loop share: the wrapped pselect that
// moves a target's script whenever the loop would wait, and the start of each input on
// the descriptors of connection.h. Linking relay_harness.cpp also makes the session's
// end and the fatal reports a failure of the run (their wraps are in it).
#pragma once

#include <sys/select.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/codes.h"
#include "connection.h"

namespace korvind_fuzz {

// Thrown through the loop's frames, which hold no resources, when a script is done.
struct LoopOver {};

// The pselect the loop sees: the descriptors are polled without waiting; while none is
// ready, idle() runs a step of the script (it returns false once the script is done,
// which ends the loop with LoopOver). A wait with a limit (the pause after a hang-up,
// the drain's deadline) counts as expired after one step. A pending signal that the
// mask lets in is delivered, and the wait reports EINTR, as the loop's own would.
int pselect_stepping(int n, fd_set *in, fd_set *out, fd_set *except, const timespec *timeout,
                     const sigset_t *mask, bool (*idle)());

// Every record at its start value, the slave raw, nothing left over from the previous
// input on the pty or the socket, and no banner.
void start_relay_input();

// The client's answers to the relay's opening offers: LFLOW as asked, NAWS refused,
// ECHO as asked, SGA accepted, STATUS refused.
std::vector<std::uint8_t> opening_answers(bool lflow, bool client_echo);

// The client's decoding of what the relay sends it: the data, with CR LF and CR NUL
// undone and IAC IAC as one byte; data marks counted, option commands skipped, any other
// command a failure.
struct ClientDecoder {
    bool binary = false;
    // While fewer marks than this have come, a purge may have dropped the byte after a
    // CR; the first byte after the last mark due is checked again.
    std::size_t lenient_until_marks = 0;
    std::size_t marks = 0;
    std::string data;
    enum { DATA, CR, IAC_SEEN, VERB } state = DATA;

    void take(std::uint8_t c) {
        using namespace korvind;
        switch (state) {
            case CR:
                state = DATA;
                if (c == '\n') {
                    data += '\n';
                    return;
                }
                if (c == '\0') return;
                if (marks >= lenient_until_marks) fail("CR followed by %u, not LF or NUL", c);
                [[fallthrough]];
            case DATA:
                if (c == IAC) {
                    state = IAC_SEEN;
                    return;
                }
                data += static_cast<char>(c);
                if (c == '\r' && !binary) state = CR;
                return;
            case IAC_SEEN:
                state = DATA;
                if (c == IAC)
                    data += static_cast<char>(IAC);
                else if (c == DM)
                    ++marks;
                else if (c == WILL || c == WONT || c == DO || c == DONT)
                    state = VERB;
                else
                    fail("IAC %u from the relay", c);
                return;
            case VERB:
                state = DATA;
                return;
        }
    }
};

}  // namespace korvind_fuzz
