// SPDX-License-Identifier: Apache-2.0
// Tests of whose turn it is: the waiting line's order, the slice a turn runs for while others wait, and what a turn
// ended or handed over leaves.
#include "relay/turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Steps: "L1 t" client 1 queues a line at time t; "S t" the next turn starts at t; "E t" the owner's turn ends at t
// (its lines stay queued); "T1" the owner takes its next line; "H2 t" the turn is handed to client 2; "G1" client 1's
// connection has gone.
// Returns the owners in the order they had turns, "-" for a start that found nobody.
std::string play(relay::Turns &turns, const std::vector<std::string> &steps)
{
    std::string owners;
    for (const std::string &step : steps) {
        const unsigned long id = step.size() > 1 && step[1] != ' ' ? std::stoul(step.substr(1)) : 0;
        const long long t = step.find(' ') == std::string::npos ? 0 : std::stoll(step.substr(step.find(' ') + 1));
        if (!turns.has(id))
            turns.add(id);
        if (step[0] == 'L') {
            turns.queue(id, "line", 0, t);
        } else if (step[0] == 'S') {
            const unsigned long owner = turns.start(t);
            owners += owner == 0 ? "-" : std::to_string(owner);
        } else if (step[0] == 'E') {
            turns.end(t);
        } else if (step[0] == 'T') {
            turns.take_line(id);
        } else if (step[0] == 'G') {
            turns.went(id);
        } else if (step[0] == 'H') {
            turns.hand_over(id, t);
            owners += "h" + std::to_string(id);
        }
    }
    return owners;
}

TEST(Turns, ServedFirstComeThenLongestWithoutATurn)
{
    // {steps, owners in order}
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        // In the order they came.
        {{"L1 0", "L2 0", "L3 0", "S 0", "T1", "E 1", "S 1", "T2", "E 2", "S 2"}, "123"},
        // A client whose turn ended with lines left waits behind one that never had a turn.
        {{"L1 0", "L1 0", "S 0", "T1", "L2 1", "E 2", "S 2", "T2", "E 3", "S 3"}, "121"},
        // Behind two that had turns, the one whose turn ended longest ago goes first.
        {{"L1 0", "L1 0", "L2 0", "L2 0", "S 0", "T1", "E 1", "S 1", "T2", "E 2", "S 2", "T1", "E 3", "S 3"}, "1212"},
        // Nobody waiting: no turn.
        {{"S 0"}, "-"},
        // A client that went waits behind every connected one, however early its lines came ...
        {{"L1 0", "L2 0", "L3 0", "G1", "G2", "S 0", "T3", "E 1", "S 1", "T1", "E 2", "S 2"}, "312"},
        // ... and behind one that comes while it waits.
        {{"L1 0", "G1", "L2 0", "S 0", "T2", "L3 1", "E 1", "S 1", "T3", "E 2", "S 2"}, "231"},
    };
    for (const auto &[steps, owners] : cases) {
        relay::Turns turns;
        EXPECT_EQ(play(turns, steps), owners) << ::testing::PrintToString(steps);
    }
}

TEST(Turns, ASliceRunsOnlyWhileAnotherWaits)
{
    struct Case {
        const char *name;
        std::vector<std::string> steps;
        long long slice;   // the owner's slice now
        bool holding_at_5; // whether its further lines wait at time 5
    };
    const std::vector<Case> cases = {
        {"alone", {"L1 0", "L1 0", "S 0", "T1"}, 0, false},
        {"a newcomer waits: the short slice", {"L1 0", "L1 0", "S 0", "T1", "L2 1"}, relay::kSliceMs, true},
        {"only one that had a turn waits: the shared slice",
         {"L2 0", "S 0", "T2", "L2 0", "E 1", "L1 1", "L1 1", "S 1", "T1"},
         relay::kSharedSliceMs,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        relay::Turns turns;
        play(turns, c.steps);
        EXPECT_EQ(turns.slice_ms(), c.slice);
        EXPECT_EQ(turns.holding(5), c.holding_at_5);
        // An exclusive owner is never held.
        turns.client(turns.owner()).exclusive = true;
        EXPECT_FALSE(turns.holding(5));
    }
}

TEST(Turns, AClientHandedTheTurnWaitsNoLonger)
{
    relay::Turns turns;
    EXPECT_EQ(play(turns, {"L1 0", "L2 0", "L3 0", "S 0", "H2 1"}), "1h2");
    EXPECT_EQ(turns.owner(), 2u);
    EXPECT_EQ(turns.waiting(), std::deque<unsigned long>{3});
    EXPECT_EQ(turns.started_ms(), 1);
}

} // namespace
