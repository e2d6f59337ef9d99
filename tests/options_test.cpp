// SPDX-License-Identifier: Apache-2.0
// Tests of the relay's options as its command line gives them: each bound goes where its name says.
#include "relay/options.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

relay::Options parsed(std::vector<std::string> words)
{
    words.insert(words.begin(), "switch-console-relay");
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    optind = 0; // getopt starts again with every call
    return relay::parse_options(static_cast<int>(argv.size() - 1), argv.data());
}

TEST(RelayOptions, EachBoundGoesWhereItsNameSays)
{
    struct Case {
        std::vector<std::string> words;
        size_t behind, pending, incoming, recent;
    };
    const relay::Options defaults;
    const std::vector<Case> cases = {
        // Nothing given: the defaults.
        {{}, defaults.max_behind, defaults.max_pending, defaults.max_incoming, defaults.recent_lines},
        // Each bound alone changes only itself.
        {{"--max-behind", "1048576"}, 1u << 20, defaults.max_pending, defaults.max_incoming, defaults.recent_lines},
        {{"--max-pending", "2097152"}, defaults.max_behind, 2u << 20, defaults.max_incoming, defaults.recent_lines},
        {{"--max-incoming", "3145728"}, defaults.max_behind, defaults.max_pending, 3u << 20, defaults.recent_lines},
        {{"--recent-lines", "7"}, defaults.max_behind, defaults.max_pending, defaults.max_incoming, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const relay::Options options = parsed(c.words);
        EXPECT_EQ(options.max_behind, c.behind);
        EXPECT_EQ(options.max_pending, c.pending);
        EXPECT_EQ(options.max_incoming, c.incoming);
        EXPECT_EQ(options.recent_lines, c.recent);
    }
}

} // namespace
