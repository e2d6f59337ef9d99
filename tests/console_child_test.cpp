// SPDX-License-Identifier: Apache-2.0
// Tests of the relay's console child unit: the mark it picks at each start, and the count of bytes it has written
// that the console has not read.
#include "relay/console_child.h"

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

} // namespace
