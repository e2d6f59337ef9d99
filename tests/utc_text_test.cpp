// SPDX-License-Identifier: Apache-2.0
// Tests of the times the relay and its client write: the calendar worked out without the C library's, across the
// days where a slip would show.
#include "protocol/utc_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UtcText, TheCalendarHoldsAtItsEdges)
{
    constexpr long long kDay = 86400000;
    struct Case {
        long long ms;
        const char *text;
    };
    const std::vector<Case> cases = {
        // The epoch itself.
        {0, "1970-01-01T00:00:00.000Z"},
        // The last millisecond of a year.
        {31536000000 - 1, "1970-12-31T23:59:59.999Z"},
        // A leap day, and the day after it.
        {11016 * kDay, "2000-02-29T00:00:00.000Z"},
        {11017 * kDay, "2000-03-01T00:00:00.000Z"},
        // A century that is not a leap year: the day after 2100-02-28 is 1 March.
        {47540 * kDay, "2100-02-28T00:00:00.000Z"},
        {47541 * kDay, "2100-03-01T00:00:00.000Z"},
        // A time of day with every field of two digits.
        {1798262692860, "2026-12-26T05:24:52.860Z"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(relay::utc_ms_text(c.ms), c.text) << c.ms;
}

} // namespace
