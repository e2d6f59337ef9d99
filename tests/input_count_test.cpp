// SPDX-License-Identifier: Apache-2.0
// Tests of the console's reading of the count page: whatever write of the relay's overlaps it, the total written and
// the bytes not taken that it gives belong together; and of the bytes taken as its stream of standard input gives
// them between the prompts the kernel counts.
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

TEST(InputCount, TheStreamGivesTheBytesTakenOnlyWhereItCanAndThenExactly)
{
    // A prompt the kernel counted: 100 bytes taken, the stream having read 4096 since its count was set and holding
    // 4000 of them.
    const relay::StreamReading counted{4096, 4000, false};
    const long long base = relay::stream_base(100, counted);
    ASSERT_EQ(relay::taken_by_stream(counted, base), 100);
    struct Case {
        const char *name;
        relay::StreamReading now;
        long long base;
        long long taken; // -1: the kernel must count
    };
    const std::vector<Case> cases = {
        // The loop read a line of six bytes and its newline from what the stream held.
        {"a line from the bytes held", {4096, 3993, false}, base, 107},
        // ... then an empty line: one byte more.
        {"an empty line", {4096, 3992, false}, base, 108},
        // A subshell took all it held through the stream, which read 4096 more and holds 100 of them.
        {"the stream read again", {8192, 100, false}, base, 100 + 4000 + 3996},
        // The stream holds nothing: the turn may end here, and bytes may wait in the pipe.
        {"nothing held", {4096, 0, false}, base, -1},
        // The stream keeps no count (a pipe's, until it is given one; at the end of input; after a failed read).
        {"no count of its own", {-1, 3993, false}, base, -1},
        // Bytes pushed back: what the stream shows is the pushed-back area, not its reading.
        {"bytes pushed back", {4096, 1, true}, base, -1},
        // No prompt the kernel counted has set the base yet.
        {"no base", {4096, 3993, false}, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relay::taken_by_stream(c.now, c.base), c.taken);
    }
    // Where the stream can give nothing, a counted prompt gives no base either.
    EXPECT_EQ(relay::stream_base(100, {-1, 10, false}), -1);
    EXPECT_EQ(relay::stream_base(100, {4096, 10, true}), -1);
}

} // namespace
