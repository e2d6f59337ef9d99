// SPDX-License-Identifier: Apache-2.0
// Tests of what the router says in words, and of what a turn does at rest.
#include "relay/router_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RouterTexts, WhoHoldsTheConsoleIsSaidAsEachCaseHasIt)
{
    struct Case {
        const char *what;
        relay::Holder holder;
        long long ran_ms;
        std::string holder_text, waiting, take_over;
    };
    const std::vector<Case> cases = {
        // A connected owner, its command shown.
        {"owner running a command",
         {false, "", "", "alice", "show c"},
         1234,
         "alice runs \"show c\"",
         "waiting for the console: alice runs \"show c\" (1.2 s)",
         "alice runs \"show c\"; your lines go to it"},
        // Before the console has begun the owner's first line.
        {"no command shown yet",
         {false, "", "", "alice", ""},
         50,
         "alice runs a command",
         "waiting for the console: alice runs a command (0.1 s)",
         "alice runs a command; your lines go to it"},
        // An owner the router no longer knows by name.
        {"unknown owner",
         {false, "", "", "", "ps"},
         0,
         "a client runs \"ps\"",
         "waiting for the console: a client runs \"ps\" (0.0 s)",
         "a client runs \"ps\"; your lines go to it"},
        // The owner went with the console inside a command: no time, and how to end it.
        {"left by a client that went",
         {true, "bob\t1001", "2026-12-30T10:00:00Z", "bob", "bsh"},
         9000,
         "the console is inside \"bsh\", left running by bob (uid 1001, gone) since 2026-12-30T10:00:00Z",
         "waiting for the console: the console is inside \"bsh\", left running by bob (uid 1001, gone) since "
         "2026-12-30T10:00:00Z; attach a session (switch-console-cmd -i) to take it over and end it",
         "the console is inside \"bsh\", left running by bob (uid 1001, gone) since 2026-12-30T10:00:00Z; your lines "
         "go to it"},
    };
    // One who may interrupt another's command is told it may, where the owner went.
    EXPECT_EQ(relay::waiting_notice(cases.back().holder, 0, true),
              "waiting for the console: the console is inside \"bsh\", left running by bob (uid 1001, gone) since "
              "2026-12-30T10:00:00Z; interrupt it (switch-console-cmd --interrupt), or attach a session "
              "(switch-console-cmd -i) to take it over and end it");
    EXPECT_EQ(relay::waiting_notice(cases.front().holder, 1234, true), cases.front().waiting);
    for (const Case &c : cases) {
        EXPECT_EQ(relay::holder_text(c.holder), c.holder_text) << c.what;
        EXPECT_EQ(relay::waiting_notice(c.holder, c.ran_ms), c.waiting) << c.what;
        EXPECT_EQ(relay::take_over_notice(c.holder), c.take_over) << c.what;
    }
}

TEST(RouterTexts, RecordsOfAnEndAndOfLinesTakenBack)
{
    struct Case {
        std::string who;
        long long ms;
        std::string status, record;
    };
    const std::vector<Case> cases = {
        {"alice(1000)#3", 0, "0", "alice(1000)#3 0.000 s status=0"},
        // Milliseconds to three places, seconds as many as they are.
        {"alice(1000)#3", 61007, "-1", "alice(1000)#3 61.007 s status=-1"},
        // A line a subshell read has no status of its own.
        {"root(0)#1", 999, "", "root(0)#1 0.999 s"},
        {"root(0)#1", 1000, "n", "root(0)#1 1.000 s status=n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(relay::end_record(c.who, c.ms, c.status), c.record);
    EXPECT_EQ(relay::withdrawn_record("bob(1001)#7", 1, "its timeout passed"),
              "withdrawn bob(1001)#7: 1 line not yet run, its timeout passed");
    EXPECT_EQ(relay::withdrawn_record("bob(1001)#7", 20, "the line before failed"),
              "withdrawn bob(1001)#7: 20 lines not yet run, the line before failed");
}

TEST(RouterTexts, ATurnAtRestEndsKeepsOrGoesOn)
{
    struct Case {
        bool more, holding, keeps;
        relay::AtRest at_rest;
    };
    const std::vector<Case> cases = {
        {false, false, false, relay::AtRest::end}, // nothing more: the turn is over
        {false, true, false, relay::AtRest::end},
        {false, false, true, relay::AtRest::keep}, // an exclusive owner keeps the console
        {false, true, true, relay::AtRest::keep},
        {true, false, false, relay::AtRest::feed}, // more lines, and its slice has not run
        {true, false, true, relay::AtRest::feed},
        {true, true, false, relay::AtRest::end}, // its slice has run and others wait
        {true, true, true, relay::AtRest::end},
    };
    for (const Case &c : cases)
        EXPECT_EQ(relay::turn_at_rest(c.more, c.holding, c.keeps), c.at_rest)
            << "more " << c.more << ", holding " << c.holding << ", keeps " << c.keeps;
}

} // namespace
