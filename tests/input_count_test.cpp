// SPDX-License-Identifier: Apache-2.0
// Tests of the console's reading of the count page: whatever write of the relay's overlaps it, the total written and
// the bytes not taken that it gives belong together; and of the gate by which a line written to the console either
// begins or is withdrawn, never both.
#include "protocol/input_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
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

// The console's input handing on what it read, as a reader of standard input asking for room bytes would get it.
struct Read {
    const char *chunk; // the bytes read and not yet handed on
    size_t room;
    uint64_t withdraw_first; // 0, or the relay withdraws every line starting before this one first
    size_t dropped;
    const char *given;
};

TEST(InputCount, ALineBeginsAsItsFirstByteIsHandedOnUnlessWithdrawnFirst)
{
    struct Case {
        const char *name;
        std::vector<Read> reads;
        uint64_t gate_after; // as the relay would read it next
    };
    const uint64_t begun_at = 0; // the gate says (start + 1) << 1 for a line begun at start
    const std::vector<Case> cases = {
        // Each read gives one line whole and claims it.
        {"lines one at a time", {{"ab\ncd\n", 100, 0, 0, "ab\n"}, {"cd\n", 100, 0, 0, "cd\n"}}, (3 + 1) << 1},
        // A line longer than the room goes in parts, claimed with its first.
        {"a line in parts", {{"abc\n", 2, 0, 0, "ab"}, {"c\n", 2, 0, 0, "c\n"}}, (begun_at + 1) << 1},
        // An empty line is a line too.
        {"an empty line", {{"\nx\n", 100, 0, 0, "\n"}}, (0 + 1) << 1},
        // Withdrawn lines are dropped unread, and the first after them begins.
        {"withdrawn, then a later line", {{"ab\ncd\nef\n", 100, 6, 6, "ef\n"}}, (6 + 1) << 1},
        // A withdrawn line cut by the read is dropped across reads.
        {"withdrawn across reads", {{"ab\ncd", 100, 6, 5, ""}, {"\nef\n", 100, 0, 1, "ef\n"}}, (6 + 1) << 1},
        // Nothing but withdrawn lines: all dropped, nothing given, and the gate stays the relay's.
        {"all withdrawn", {{"ab\ncd\n", 100, 6, 6, ""}}, 6 << 1 | 1},
        // A line begun before the withdrawal is given whole; the next is not.
        {"begun, then withdrawn",
         {{"abc\nd\n", 2, 0, 0, "ab"}, {"c\nd\n", 100, 6, 0, "c\n"}, {"d\n", 100, 0, 2, ""}},
         6 << 1 | 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t gate = 0;
        relay::Handing at;
        for (const Read &read : c.reads) {
            if (read.withdraw_first != 0)
                relay::withdraw_lines(&gate, read.withdraw_first);
            size_t dropped = 0;
            const size_t size = std::strlen(read.chunk);
            const size_t given = relay::hand_on(&at, &gate, read.chunk, size, read.room, &dropped);
            EXPECT_EQ(dropped, read.dropped);
            EXPECT_EQ(std::string(read.chunk + dropped, given), read.given);
        }
        EXPECT_EQ(gate, c.gate_after);
    }
}

// The console hands lines on while the relay withdraws them, at every moment the two can meet: what the relay reads
// from the gate as it withdraws says exactly which lines the console gave.
TEST(InputCount, OfALinesBeginningAndItsWithdrawalExactlyOneWins)
{
    const std::string lines = "a\nbb\nccc\nd\ne\nffff\ng\nhh\n";
    std::vector<uint64_t> starts;
    for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1)
        starts.push_back(at);
    for (int round = 0; round < 20000; ++round) {
        uint64_t gate = 0;
        std::atomic<size_t> progress{0};
        std::vector<uint64_t> given;
        std::thread console([&] {
            relay::Handing at;
            size_t from = 0;
            while (from < lines.size()) {
                size_t dropped = 0;
                const uint64_t start = at.offset + 0;
                const size_t n = relay::hand_on(&at, &gate, lines.data() + from, lines.size() - from, 64, &dropped);
                if (n > 0)
                    given.push_back(start + dropped);
                from += dropped + n;
                progress.store(from);
            }
        });
        // The withdrawal comes after the console has handed on some of the bytes, then a moment more.
        while (progress.load() < static_cast<size_t>(round) % lines.size() && progress.load() < lines.size()) {
        }
        for (int spin = round % 53; spin > 0; --spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        const uint64_t old = relay::withdraw_lines(&gate, lines.size());
        console.join();
        std::vector<uint64_t> begun;
        for (uint64_t start : starts)
            if (!relay::is_withdrawn(old) && start < relay::gate_position(old))
                begun.push_back(start);
        ASSERT_EQ(given, begun) << "round " << round;
    }
}

} // namespace
