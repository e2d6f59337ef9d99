// SPDX-License-Identifier: Apache-2.0
// Tests of the console's reading of the count page: whatever write of the relay's overlaps it, the total written and
// the bytes not taken that it gives belong together.
#include "protocol/input_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(InputCount, AWriteOverlappingTheReadingIsNeverHalfSeen)
{
    // What the relay does while the console measures the bytes not taken, the first time it does.
    enum class Relay { idle, writes_whole, begins_a_write, begins_and_ends_at_the_wait };
    struct Case {
        const char *name;
        Relay relay;
    };
    const std::vector<Case> cases = {
        // Nothing overlaps: read at once.
        {"no write", Relay::idle},
        // A whole write between the reading of the total and the second reading of the sequence.
        {"a whole write in between", Relay::writes_whole},
        // A write begun then and ended while the console waits for it.
        {"a write in flight", Relay::begins_a_write},
        // A write begun before the reading starts, ended while the console waits.
        {"a write in flight from the start", Relay::begins_and_ends_at_the_wait},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        relay::InputCount count{};
        long long in_pipe = 10; // bytes the relay wrote that the console has not taken
        relay::begin_write(&count);
        relay::end_write(&count, 10);
        bool in_flight = false;
        auto write_begun = [&] {
            relay::begin_write(&count);
            in_pipe += 7; // the bytes are in the pipe before the total says so
            in_flight = true;
        };
        auto write_ended = [&] {
            relay::end_write(&count, 7);
            in_flight = false;
        };
        if (c.relay == Relay::begins_and_ends_at_the_wait)
            write_begun();
        int measured = 0;
        auto unread = [&] {
            if (measured++ == 0 && c.relay == Relay::writes_whole) {
                write_begun();
                write_ended();
            } else if (measured == 1 && c.relay == Relay::begins_a_write) {
                write_begun();
            }
            return in_pipe;
        };
        auto wait = [&](unsigned) {
            if (in_flight)
                write_ended();
            return true;
        };
        uint64_t written = 0;
        long long not_taken = 0;
        relay::read_count(&count, unread, wait, &written, &not_taken);
        // Nothing was taken by the console, so every byte written is still in the pipe: the pair must say so.
        EXPECT_EQ(static_cast<long long>(written), not_taken);
        EXPECT_EQ(written, c.relay == Relay::idle ? 10u : 17u);
    }
}

} // namespace
