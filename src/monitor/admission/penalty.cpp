// Penalties for a network whose sessions end without a login: password guessing and
// slot holding cost the guesser time, and a login wipes the slate.
#include <algorithm>

#include "monitor/admission/admission.h"

namespace korvind {

std::uint32_t penalty_note_end(PenaltyState &state, bool logged_in, std::int64_t now_ms,
                               const Settings &settings) {
    if (logged_in) {
        state = PenaltyState{};
        return 0;
    }
    if (settings.penalty_threshold == 0) return 0;
    // A quiet spell as long as the window ends the run: the count and the doubling start
    // anew. An end during a penalty is no quiet spell, so a guesser that keeps going
    // keeps doubling.
    const std::int64_t window_ms = std::int64_t{settings.penalty_window_s} * 1000;
    if (state.failures > 0 && now_ms - state.last_failure_ms >= window_ms &&
        now_ms >= state.refused_until_ms) {
        state.failures = 0;
        state.last_penalty_s = 0;
    }
    state.last_failure_ms = now_ms;
    if (state.failures < settings.penalty_threshold) ++state.failures;
    if (state.failures < settings.penalty_threshold) return 0;
    const std::uint32_t penalty =
        state.last_penalty_s == 0
            ? settings.penalty_start_s
            : std::min<std::uint32_t>(state.last_penalty_s * 2, settings.penalty_cap_s);
    state.last_penalty_s = penalty;
    state.refused_until_ms = now_ms + std::int64_t{penalty} * 1000;
    return penalty;
}

std::int64_t penalty_left_ms(const PenaltyState &state, std::int64_t now_ms) {
    return std::max<std::int64_t>(0, state.refused_until_ms - now_ms);
}

}  // namespace korvind
