// SPDX-License-Identifier: Apache-2.0
// Tests of the relay loop's wait: the earliest of the deadlines its parts name, as poll(2) takes it.
#include "relay/deadlines.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

struct Case {
    const char *what;
    long long now;
    std::vector<long long> at; // absolute deadlines
    std::vector<long long> in; // deadlines from now; negative ones are none
    int timeout;
};

TEST(Deadlines, TheLoopWaitsForTheEarliestAndNoLonger)
{
    const Case cases[] = {
        // Nothing to wait for: poll waits for ever.
        {"none", 1000, {}, {}, -1},
        // A tick that says "not again" is no deadline.
        {"never", 1000, {}, {-1}, -1},
        {"one", 1000, {1250}, {}, 250},
        // The earliest wins, whichever way it was named and in whatever order.
        {"several", 1000, {1900, 1300}, {700, 450}, 300},
        {"several, the relative one first", 1000, {1900}, {100, 450}, 100},
        // One already past, among later ones, wakes at once.
        {"one past", 1000, {5000, 990}, {20}, 0},
        {"one due now", 1000, {1000}, {}, 0},
        {"due now by a zero count", 1000, {}, {0, 40}, 0},
        // A deadline beyond what poll takes waits as long as poll can.
        {"far away", 1000, {1000 + 10LL * INT_MAX}, {}, INT_MAX},
        {"far away beside a near one", 1000, {1000 + 10LL * INT_MAX}, {1000}, 1000},
    };
    for (const Case &c : cases) {
        relay::Deadlines deadlines(c.now);
        for (long long when : c.at)
            deadlines.at(when);
        for (long long ms : c.in)
            deadlines.in(ms);
        EXPECT_EQ(deadlines.timeout(), c.timeout) << c.what;
        EXPECT_EQ(deadlines.any(), c.timeout >= 0) << c.what;
    }
}

} // namespace
