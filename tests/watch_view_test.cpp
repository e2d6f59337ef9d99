// SPDX-License-Identifier: Apache-2.0
// Tests of what watchers and late-comers see: the recent lines kept within their bounds, and the command shown once
// as the console begins it.
#include "relay/watch_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WatchView, KeepsTheLastWholeLinesWithinTheirBounds)
{
    struct Case {
        const char *name;
        size_t kept;
        std::vector<std::string> output; // in the reads it came in
        // May be more than `kept`; the smaller of the two limits the result, so 10 asked with 2
        // kept gives two lines.
        size_t asked;
        std::string recent;
        std::string partial;
    };
    // Longer than the 16384 bytes (16u << 10) the last case expects to be left, so 3616 of the x's
    // must go.
    const std::string long_line(20000, 'x');
    const std::vector<Case> cases = {
        {"the last lines asked for", 3, {"one\ntwo\nthree\nfour\n"}, 2, "three\nfour\n", ""},
        {"more asked than kept", 2, {"one\ntwo\nthree\n"}, 10, "two\nthree\n", ""},
        {"a line across reads, the last one unfinished", 5, {"on", "e\ntw", "o"}, 5, "one\n", "two"},
        {"none kept", 0, {"one\ntwo\n"}, 5, "", ""},
        {"a long line cut, its newline kept", 5, {long_line + "\n"}, 1, std::string(16u << 10, 'x') + "\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        relay::WatchView view(c.kept);
        // Feeding the reads one by one makes the view join them: "on" and "e\ntw" complete
        // "one\n", then "tw" and "o" wait as the partial "two".
        for (const std::string &piece : c.output)
            view.remember(piece.data(), piece.size());
        EXPECT_EQ(view.recent(c.asked), c.recent);
        EXPECT_EQ(view.partial(), c.partial);
    }
}

TEST(WatchView, TheFrontLineIsShownOnceAndRemembered)
{
    relay::WatchView view(10);
    const relay::RouterClient alice{1000, "alice", "alice(1000)#1"};
    view.push("show", alice, 5);
    view.push("next", alice, 10);
    // Fatal on failure, because the checks below depend on the front having been shown.
    ASSERT_TRUE(view.show_front(7));
    EXPECT_EQ(view.front_shown_to_watchers(), "alice 1000\nshow");
    EXPECT_EQ(view.front()->started_ms, 7);
    EXPECT_FALSE(view.show_front(8)) << "shown twice";
    // Nothing called remember() here: showing the command is what added it, with a newline, to the
    // recent lines.
    EXPECT_EQ(view.recent(1), "show\n");
    view.pop_shown();
    EXPECT_EQ(view.front_text(), "next");
    view.pop_shown(); // not shown yet: stays
    EXPECT_EQ(view.front_text(), "next");
    // Unlike pop_shown(), this drops "next" even though it was never shown.
    view.clear();
    EXPECT_EQ(view.front_text(), "");
}

} // namespace
