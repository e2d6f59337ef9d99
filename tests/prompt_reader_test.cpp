// SPDX-License-Identifier: Apache-2.0
// Tests of the reading of the console's output: marked prompts found with their counts, text that may begin one held
// back, and output that only looks like one passed on.
#include "relay/prompt_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kMark = "m4rk";

// What the reader cut, as text: output in brackets, each prompt as {lines,unread,written,status}.
struct Cuts {
    std::string text;
    void output(const char *bytes, size_t size)
    {
        if (size > 0) {
            text += "[" + std::string(bytes, size) + "]";
            order += "o";
        }
    }
    std::string held_said; // what the reader said it would hold back
    std::string order;     // h for that, o for output, p for a prompt, as they came
    void held(const char *bytes, size_t size)
    {
        held_said.assign(bytes, size);
        order += "h";
    }
    void prompt(const relay::PromptCount &count)
    {
        order += "p";
        text += "{" + std::to_string(count.lines) + "," + std::to_string(count.unread) + "," +
                std::to_string(count.written) + "," + count.status + (count.holds ? "" : " not holding") + "}";
    }
};

TEST(PromptReader, CutsOutputAtMarkedPromptsInEveryPieceOfTheReads)
{
    const std::string p = relay::kConsolePrompt + kMark;
    struct Case {
        const char *name;
        std::string output;
        std::string cuts; // whatever the reads it comes in
        std::string held; // at the end, held back
    };
    const std::vector<Case> cases = {
        {"a prompt after output", "A\n" + p + "1,0,2,0;", "[A\n]{1,0,2,0}", ""},
        {"an older console's count, without a status", p + "3,1,9;x", "{3,1,9,}[x]", ""},
        {"a status of a library without a shell", p + "1,0,2,n;", "{1,0,2,n}", ""},
        {"a negative status", p + "1,0,2,-5;", "{1,0,2,-5}", ""},
        {"the prompt's text without the mark is output", relay::kConsolePrompt + "x\n",
         "[" + relay::kConsolePrompt + "x\n]", ""},
        {"a mark with no count after it is output", p + "x;" + p + "0,0,0,;", "[" + p + "x;]{0,0,0,}", ""},
        {"a count past the total, from a relay that died inside a write, is a prompt all the same", p + "1,-9,1425,0;",
         "{1,-9,1425,0 not holding}", ""},
        {"a minus in any other field is no count", p + "-1,0,0,;", "[" + p + "-1,0,0,;]", ""},
        {"two prompts in a row", p + "1,0,1,0;" + p + "2,0,2,1;", "{1,0,1,0}{2,0,2,1}", ""},
        {"the start of a prompt at the end is held", "out" + p.substr(0, 5), "[out]", p.substr(0, 5)},
        {"a prompt whose count has not ended is held", "out" + p + "12,", "[out]", p + "12,"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t cut = 0; cut <= c.output.size(); ++cut) {
            relay::PromptReader reader(kMark);
            Cuts cuts;
            reader.read(c.output.data(), cut, cuts);
            // Each read says what it will hold back before it passes anything on.
            EXPECT_EQ(cuts.order.substr(0, 1), "h");
            cuts.order.clear();
            reader.read(c.output.data() + cut, c.output.size() - cut, cuts);
            EXPECT_EQ(cuts.order.substr(0, 1), "h");
            EXPECT_EQ(cuts.order.find('h', 1), std::string::npos);
            EXPECT_EQ(cuts.held_said, c.held) << "cut at " << cut;
            EXPECT_EQ(reader.state().held, c.held) << "cut at " << cut;
            // Output pieces side by side are one piece, wherever the reads were cut.
            std::string joined;
            for (size_t at; (at = cuts.text.find("][")) != std::string::npos;)
                cuts.text.erase(at, 2);
            EXPECT_EQ(cuts.text, c.cuts) << "cut at " << cut;
            EXPECT_EQ(reader.take_held(), c.held);
            EXPECT_EQ(reader.state().held, "");
        }
    }
}

} // namespace
