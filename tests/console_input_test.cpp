// SPDX-License-Identifier: Apache-2.0
// Tests of the console's input as the relay accounts for it: which lines a prompt's count says were taken, whose
// they are, which one the shell's status belongs to, and when each began.
#include "relay/console_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lines of clients 1 and 2 pushed at times 0 and 10, all written; then prompts, each {lines read, bytes unread, time}.
// Returns what each prompt finished: "<id>:<status or ->@<began>+<ms>" for each line, "|" between prompts.
std::string results(const std::vector<std::pair<unsigned long, std::string>> &lines,
                    const std::vector<std::vector<long long>> &prompts)
{
    relay::ConsoleInput input;
    long long t = 0;
    for (const auto &[id, text] : lines) {
        input.push(id, text, t, 1000 + t);
        t += 10;
    }
    input.written(input.bytes().size() - input.at());
    std::string told;
    for (const std::vector<long long> &p : prompts) {
        relay::PromptCount count{p[0], p[1], static_cast<long long>(input.enqueued()), "0"};
        std::vector<relay::Finished> finished;
        input.prompt(count, p[2], 1000 + p[2], &finished);
        if (&p != &prompts.front())
            told += "|";
        for (const relay::Finished &line : finished)
            told += std::to_string(line.id) + ":" + (line.has_status ? "0" : "-") + "@" +
                    std::to_string(line.began_utc - 1000) + "+" + std::to_string(line.ms) + " ";
    }
    return told;
}

TEST(ConsoleInput, EachLineTakenIsFinishedOnceWithItsOwnStatus)
{
    struct Case {
        const char *name;
        std::vector<std::pair<unsigned long, std::string>> lines;
        std::vector<std::vector<long long>> prompts;
        std::string told;
    };
    const std::vector<Case> cases = {
        // The first prompt finishes nothing; each later one the line the loop read, begun at the prompt before.
        {"one line a prompt", {{1, "a"}, {2, "b"}}, {{0, 4, 20}, {1, 2, 30}, {2, 0, 45}}, "|1:0@20+10 |2:0@30+15 "},
        // A subshell read two lines between two prompts: the first is the loop's, the second has no status.
        {"a subshell's lines",
         {{1, "bsh"}, {1, "x"}, {2, "c"}},
         {{0, 8, 20}, {1, 2, 40}, {2, 0, 50}},
         "|1:0@20+20 1:-@10+30 |2:0@40+10 "},
        // A count with no line read by the loop gives the lines taken no status.
        {"taken without the loop", {{1, "a"}}, {{0, 2, 20}, {0, 0, 30}}, "|1:-@20+10 "},
        // A line not yet taken is not finished, whatever the prompts.
        {"not taken", {{1, "abc"}}, {{0, 4, 20}, {1, 4, 30}}, "|"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(results(c.lines, c.prompts), c.told) << c.name;
}

TEST(ConsoleInput, WrittenBytesAreCountedAndLetGo)
{
    relay::ConsoleInput input;
    input.push(1, std::string(10, 'a'), 0, 0);
    input.push(2, "b", 0, 0);
    EXPECT_EQ(input.bytes(), std::string(10, 'a') + "\nb\n");
    EXPECT_EQ(input.enqueued(), 13u);
    input.written(4);
    EXPECT_EQ(input.at(), 4u);
    EXPECT_TRUE(input.pending());
    input.written(9);
    EXPECT_FALSE(input.pending());
    EXPECT_EQ(input.bytes(), "");
    EXPECT_EQ(input.state().written, 13u);
    EXPECT_EQ(input.untaken(), 2u);
}

} // namespace
