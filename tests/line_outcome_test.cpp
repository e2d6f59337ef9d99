// SPDX-License-Identifier: Apache-2.0
// Tests of what becomes of a line the console has done: the outcome it is counted by, whether its client's later
// lines stop, and what its client is told.
#include "relay/line_outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using relay::LineEnd;
using relay::Outcome;

TEST(LineOutcome, EachLineIsCountedByWhatItsPromptSaysAndWhoStillWaits)
{
    struct Case {
        const char *what;
        LineEnd line;
        Outcome outcome;
        bool stops; // with its client's -e
        std::string told;
    };
    const std::vector<Case> cases = {
        {"the shell returned 0", {false, true, true, "0"}, Outcome::ok, false, "0\t1000\t5"},
        {"the shell returned -1", {false, true, true, "-1"}, Outcome::shell_failed, true, "-1\t1000\t5"},
        {"a subshell's line", {false, true, false, "-1"}, Outcome::ok, false, "\t1000\t5"},
        {"a console that says no status", {false, true, true, ""}, Outcome::ok, true, "\t1000\t5"},
        {"its client stopped waiting", {false, false, true, "-1"}, Outcome::timed_out, true, "-1\t1000\t5"},
        {"interrupted, its client gone", {true, false, true, "0"}, Outcome::interrupted, false, "0\t1000\t5"},
        {"interrupted, the shell failing", {true, true, true, "2"}, Outcome::interrupted, true, "2\t1000\t5"},
        {"a status longer than any the count reads",
         {false, true, true, "-1234567890123456789012"},
         Outcome::shell_failed,
         true,
         "-1234567890123456789\t1000\t5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(relay::outcome_of(c.line), c.outcome);
        EXPECT_FALSE(relay::stops_client(c.line)) << "without -e";
        LineEnd stepwise = c.line;
        stepwise.stop_on_failure = true;
        EXPECT_EQ(relay::stops_client(stepwise), c.stops);
        EXPECT_EQ(relay::done_text(c.line, 1000, 5), c.told);
    }
}

} // namespace
