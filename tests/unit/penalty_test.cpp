// The arithmetic of penalties on a clock of the test's own: when one starts, how it
// grows, what ends a run of failures.
#include <gtest/gtest.h>

#include <vector>

#include "monitor/admission/admission.h"

namespace korvind {
namespace {

constexpr std::int64_t S = 1000;  // ms

struct End {
    std::int64_t at_s;
    bool logged_in;
    std::uint32_t penalty_s;  // what this end starts
};

struct Case {
    const char *name;
    std::vector<End> ends;
};

class PenaltyRun : public ::testing::TestWithParam<Case> {};

TEST_P(PenaltyRun, EachEndStartsThePenaltyExpected) {
    const Settings settings;  // 3 within 600 s, 30 s doubling to 600 s
    PenaltyState state;
    for (const End &e : GetParam().ends)
        EXPECT_EQ(penalty_note_end(state, e.logged_in, e.at_s * S, settings), e.penalty_s)
            << "end at " << e.at_s << " s";
}

const Case kRuns[] = {
    {"TwoFailuresAreFree", {{0, false, 0}, {5, false, 0}}},
    {"TheThirdStartsThirtySeconds", {{0, false, 0}, {5, false, 0}, {9, false, 30}}},
    {"EachFurtherOneDoublesUpToTheCap",
     {{0, false, 0},
      {1, false, 0},
      {2, false, 30},
      {40, false, 60},
      {110, false, 120},
      {240, false, 240},
      {500, false, 480},
      {990, false, 600},
      {1500, false, 600}}},
    {"ALoginClearsTheCount",
     {{0, false, 0}, {1, false, 0}, {2, true, 0}, {3, false, 0}, {4, false, 0}, {5, false, 30}}},
    {"ALoginClearsTheDoubling",
     {{0, false, 0},
      {1, false, 0},
      {2, false, 30},
      {40, true, 0},
      {41, false, 0},
      {42, false, 0},
      {43, false, 30}}},
    {"FailuresAWindowApartStartAnew",
     {{0, false, 0}, {600, false, 0}, {1200, false, 0}, {1799, false, 0}, {1800, false, 30}}},
    {"AQuietWindowAfterAPenaltyStartsAnew",
     {{0, false, 0},
      {1, false, 0},
      {2, false, 30},
      {700, false, 0},
      {701, false, 0},
      {702, false, 30}}},
};
INSTANTIATE_TEST_SUITE_P(Table, PenaltyRun, ::testing::ValuesIn(kRuns),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Penalty, RefusedUntilThePenaltyIsOver) {
    const Settings settings;
    PenaltyState state;
    EXPECT_EQ(penalty_left_ms(state, 0), 0);
    for (int i = 0; i < 3; ++i) penalty_note_end(state, false, 100 * S, settings);
    EXPECT_EQ(penalty_left_ms(state, 100 * S), 30 * S);
    EXPECT_EQ(penalty_left_ms(state, 129 * S + 999), 1);
    EXPECT_EQ(penalty_left_ms(state, 130 * S), 0);
}

TEST(Penalty, SettingsChangeThresholdStartCapAndWindow) {
    Settings settings;
    settings.penalty_threshold = 1;
    settings.penalty_start_s = 2;
    settings.penalty_cap_s = 5;
    settings.penalty_window_s = 10;
    PenaltyState state;
    EXPECT_EQ(penalty_note_end(state, false, 0, settings), 2u);
    EXPECT_EQ(penalty_note_end(state, false, 3 * S, settings), 4u);
    EXPECT_EQ(penalty_note_end(state, false, 8 * S, settings), 5u);
    EXPECT_EQ(penalty_note_end(state, false, 30 * S, settings), 2u);  // a quiet window
    settings.penalty_threshold = 0;                                   // off
    PenaltyState off;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(penalty_note_end(off, false, i * S, settings), 0u);
    EXPECT_EQ(penalty_left_ms(off, 10 * S), 0);
}

}  // namespace
}  // namespace korvind
