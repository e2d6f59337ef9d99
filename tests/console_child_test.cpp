// SPDX-License-Identifier: Apache-2.0
// Tests of the relay's console child unit: the mark it picks at each start, and the count of bytes it has written
// that the console has not read.
#include "relay/console_child.h"

#include "router_play.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>

namespace {

TEST(ConsoleChild, EachStartHasAMarkOfItsOwn)
{
    const std::string first = relay::fresh_mark(), second = relay::fresh_mark();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
    EXPECT_NE(first, second);
}

TEST(ConsoleChild, QueuedCountsWhatThePipeHolds)
{
    // {bytes written, bytes read back, bytes the count must give}
    const std::vector<std::array<size_t, 3>> cases = {
        {0, 0, 0},       // an empty pipe
        {100, 0, 100},   // all still there
        {100, 40, 60},   // part read
        {4096, 4096, 0}, // all read
    };
    for (const auto &[written, read_back, queued] : cases) {
        SCOPED_TRACE(std::to_string(written) + " written, " + std::to_string(read_back) + " read");
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        relay::ConsoleChild console;
        console.in = pipe_fds[1];
        const std::string bytes(written, 'b');
        ASSERT_EQ(write(pipe_fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(written));
        std::string back(read_back, '\0');
        if (read_back > 0) {
            ASSERT_EQ(read(pipe_fds[0], back.data(), read_back), static_cast<ssize_t>(read_back));
        }
        EXPECT_EQ(relay::console_queued(console), queued);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
}

TEST(ConsoleChild, AWriteThePipeDoesNotTakeCountsNothing)
{
    // The console's input is a pipe already full: the relay's write is refused for now (EAGAIN), and nothing of it
    // may count as written, on the count page or in the router, or the turn would never end.
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
    const std::string filler(1u << 16, 'f');
    while (write(pipe_fds[1], filler.data(), filler.size()) > 0) {
    }
    alignas(64) static char page[relay::kInputCountSize] = {};
    relay::ConsoleChild console;
    console.in = pipe_fds[1];
    console.count = reinterpret_cast<relay::InputCount *>(page);
    console.notes = reinterpret_cast<relay::RelayNotes *>(page + relay::kRelayNotesAt);
    router_play::Played run;
    router_play::play(run, {"P 0,0", "C1 echo waiting"});
    ASSERT_TRUE(run.router->input_pending());
    relay::write_console(console, *run.router);
    EXPECT_EQ(run.router->input_at(), 0u);
    EXPECT_EQ(relay::read_written(console.count), 0u);
    EXPECT_EQ(relay::read_sequence(console.count) % 2, 0u) << "a write left in flight";
    // Once the console has read what filled the pipe, the line goes in whole and counts as what it is.
    std::string drained(1u << 16, '\0');
    while (read(pipe_fds[0], drained.data(), drained.size()) > 0) {
    }
    relay::write_console(console, *run.router);
    EXPECT_FALSE(run.router->input_pending());
    EXPECT_EQ(relay::read_written(console.count), std::string("echo waiting\n").size());
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

} // namespace
