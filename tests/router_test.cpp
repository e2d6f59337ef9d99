// SPDX-License-Identifier: Apache-2.0
// Tests of the relay's router: where the console's output is cut, who owns the console's input, who gets which
// bytes, driven by tables of steps.
#include "relay/router.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace {

const std::string kMark = "m4rk";

// What the router did, as text: each client's frames, the console's input, and the log.
struct Recorder : relay::Sink {
    std::map<unsigned long, std::string> frames;
    std::map<unsigned long, char> last;
    std::string log;
    size_t queued = 0;
    int ready_count = 0;

    // Output may come in pieces: output frames in a row are shown as one.
    void to_client(unsigned long id, char type, const char *bytes, size_t size) override
    {
        std::string &shown = frames[id];
        if (type == relay::kOutput && shown.size() >= 2 && last[id] == relay::kOutput)
            shown.insert(shown.size() - 1, bytes, size);
        else
            shown += std::string(1, type) + "[" + std::string(bytes, size) + "]";
        last[id] = type;
    }
    void to_log(const char *bytes, size_t size) override
    {
        log.append(bytes, size);
    }
    void log_line(const std::string &line, const std::string &quoted) override
    {
        log += "{" + line + quoted + "}";
    }
    void ready() override
    {
        ++ready_count;
    }
    size_t input_queued() override
    {
        return queued;
    }
};

struct Played {
    Recorder sink;
    relay::Router router{kMark, sink};
    std::string input; // all the router gave the console's input
    std::map<unsigned long, bool> known;

    void client(unsigned long id)
    {
        if (!known[id]) {
            router.add_client(id, static_cast<uid_t>(id));
            known[id] = true;
        }
    }
};

std::string marked(const std::string &count)
{
    return relay::kConsolePrompt + kMark + count + ";";
}

// Steps, one a string:
//   "C1 text"  client 1 sends the command text     "A1 n" / "W1 n"  client 1 attaches / watches, n lines replayed
//   "G1"       client 1's connection is gone       "O text"     the console prints text (\n for newline)
//   "P l,u,t"  the console prompts with the mark:  l lines read by its loop, u bytes unread, counted at time t
//   "w t"      the relay writes all that waits for the console's input, the write starting at time t
//   "q n"      n bytes written to the console are still unread now
void play(Played &run, const std::vector<std::string> &steps)
{
    for (const std::string &step : steps) {
        std::string rest = step.size() > 2 ? step.substr(step.find(' ') + 1) : "";
        for (size_t at; (at = rest.find("\\n")) != std::string::npos;)
            rest.replace(at, 2, "\n");
        char what = step[0];
        if (what == 'C' || what == 'A' || what == 'W' || what == 'G') {
            unsigned long id = std::stoul(step.substr(1));
            run.client(id);
            if (what == 'C')
                run.router.command(id, rest, "t");
            else if (what == 'A')
                run.router.attach(id, rest.empty() ? 0 : std::stoul(rest));
            else if (what == 'W')
                run.router.watch(id, rest.empty() ? 0 : std::stoul(rest));
            else
                run.router.client_gone(id);
        } else if (what == 'O') {
            run.router.console_output(rest.data(), rest.size());
        } else if (what == 'P') {
            const std::string prompt = marked(rest);
            run.router.console_output(prompt.data(), prompt.size());
        } else if (what == 'w') {
            if (run.router.input_pending()) {
                run.input += run.router.input().substr(run.router.input_at());
                run.router.written(run.router.input().size() - run.router.input_at(), std::stoll(rest));
            }
        } else if (what == 'q') {
            run.sink.queued = std::stoul(rest);
        }
    }
}

struct OwnershipCase {
    const char *name;
    std::vector<std::string> steps;
    std::string input;                           // what reached the console's input
    std::map<unsigned long, std::string> frames; // what each client got
};

TEST(Router, OneClientsLinesAtATime)
{
    const std::vector<OwnershipCase> cases = {
        // A second client's command waits until the first one's prompt, then goes in.
        {"two one-shots",
         {"P 0,0,1", "C1 a", "C2 b", "w 2", "O A\\n", "P 1,0,3", "w 4", "O B\\n", "P 2,0,5"},
         "a\nb\n",
         {{1, "O[A\n]P[BCM.0> ]T[1]"}, {2, "O[B\n]P[BCM.0> ]T[1]"}}},
        // Output holding the prompt text, without the mark, is output.
        {"prompt text in output",
         {"P 0,0,1", "C1 echo BCM.0> inside", "C2 mac", "w 2", "O BCM.0> inside\\n", "P 1,0,3", "w 4", "O MAC\\n",
          "P 2,0,5"},
         "echo BCM.0> inside\nmac\n",
         {{1, "O[BCM.0> inside\n]P[BCM.0> ]T[1]"}, {2, "O[MAC\n]P[BCM.0> ]T[1]"}}},
        // A subshell started by an attached session takes the session's later lines; the one-shot queued behind it
        // goes in only when the console is back at its prompt, though the loop read one line of three.
        {"subshell of an attached session",
         {"P 0,0,1", "A1", "C1 bsh", "w 2", "O bsh> ", "C2 mac", "C1 one", "w 3", "O bsh: one\\nbsh> ", "C1 exit",
          "w 4", "O back\\n", "P 1,0,5", "w 6", "O MAC\\n", "P 2,0,7"},
         "bsh\none\nexit\nmac\n",
         {{1, "P[BCM.0> ]O[bsh> bsh: one\nbsh> back\n]P[BCM.0> ]T[3]"}, {2, "O[MAC\n]P[BCM.0> ]T[1]"}}},
        // A line typed ahead that was written only after the console counted is read by the loop, whose prompt
        // ends the turn.
        {"type-ahead written after the count",
         {"P 0,0,1", "A1", "C1 a", "w 2", "C1 b", "w 6", "P 1,0,5", "C2 c", "O B\\n", "P 2,0,7", "w 8"},
         "a\nb\nc\n",
         {{1, "P[BCM.0> ]P[BCM.0> ]O[B\n]P[BCM.0> ]T[2]"}, {2, ""}}},
        // ... and so is one still unread in the pipe, whatever the times say.
        {"type-ahead still unread",
         {"P 0,0,1", "A1", "C1 a", "w 2", "C1 b", "w 3", "q 2", "P 1,0,5", "C2 c", "w 6", "q 0", "P 2,0,7", "w 8"},
         "a\nb\nc\n",
         {{1, "P[BCM.0> ]P[BCM.0> ]P[BCM.0> ]T[2]"}}},
        // Unread input at a prompt keeps the turn.
        {"unread input at the prompt",
         {"P 0,0,1", "C1 a", "C1 b", "C2 c", "w 2", "P 1,2,3", "P 2,0,4", "w 5"},
         "a\nb\nc\n",
         {{1, "P[BCM.0> ]P[BCM.0> ]T[2]"}}},
        // A client that went mid-command keeps its turn to the prompt; its output goes to nobody else.
        {"owner gone mid-command",
         {"P 0,0,1", "C1 a", "w 2", "G1", "C2 b", "O A\\n", "P 1,0,3", "w 4", "O B\\n", "P 2,0,5"},
         "a\nb\n",
         {{2, "O[B\n]P[BCM.0> ]T[1]"}}},
        // Commands sent before a client went still run, in their turn.
        {"queued lines of a gone client",
         {"P 0,0,1", "C1 a", "C2 b", "G2", "w 2", "P 1,0,3", "w 4", "O B\\n", "P 2,0,5"},
         "a\nb\n",
         {{1, "P[BCM.0> ]T[1]"}}},
        // Before the first prompt, output goes to attached sessions and commands wait.
        {"before the first prompt",
         {"A1", "C2 a", "w 1", "O banner\\n", "P 0,0,2", "w 3", "O A\\n", "P 1,0,4"},
         "a\n",
         {{1, "O[banner\n]P[BCM.0> ]"}, {2, "O[A\n]P[BCM.0> ]T[1]"}}},
        // Watchers get all output, the prompt text included and the mark not.
        {"watcher",
         {"W3", "O up\\n", "P 0,0,1", "C1 a", "w 2", "O A\\n", "P 1,0,3"},
         "a\n",
         {{1, "O[A\n]P[BCM.0> ]T[1]"}, {3, "O[up\nBCM.0> ]S[1 1\na]O[A\nBCM.0> ]"}}},
        // Pipelined commands: each shows after the prompt that the console reads it at; those a subshell takes do
        // not, and one that comes while the console waits shows at once.
        {"transcript",
         {"W3", "P 0,0,1", "A1", "C1 bsh", "C1 one", "w 2", "O bsh> bsh: one\n", "C1 exit", "w 3", "P 1,0,4", "C1 echo",
          "w 5", "P 2,0,6"},
         "bsh\none\nexit\necho\n",
         {{3, "O[BCM.0> ]S[1 1\nbsh]O[bsh> bsh: one\nBCM.0> ]S[1 1\necho]O[BCM.0> ]"}}},
        // Who comes later is sent the last lines first, commands shown after their prompts.
        {"replay",
         {"O banner\n", "P 0,0,1", "C1 mac", "w 2", "O MAC\n", "P 1,0,3", "W3 3", "A4 2", "A5 9", "W6 0"},
         "mac\n",
         {{3, "E[banner\nBCM.0> mac\nMAC\n]O[BCM.0> ]"},
          {4, "E[BCM.0> mac\nMAC\n]P[BCM.0> ]"},
          {5, "E[banner\nBCM.0> mac\nMAC\n]P[BCM.0> ]"},
          {6, ""}}},
    };
    for (const OwnershipCase &c : cases) {
        SCOPED_TRACE(c.name);
        Played run;
        play(run, c.steps);
        EXPECT_EQ(run.input, c.input);
        for (const auto &[id, frames] : c.frames)
            EXPECT_EQ(run.sink.frames[id], frames) << "client " << id;
    }
}

TEST(Router, MarkedPromptCutAnywhereAcrossTwoReads)
{
    // {console output, what the owner of the command gets}
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A prompt with its mark and count, then the next command's output.
        {"out\n" + marked("1,0,5") + "x", "O[out\n]P[BCM.0> ]T[1]"},
        // The prompt text without the mark, then the real one.
        {"BCM.0> BCM.0> m4r\n" + marked("1,0,5"), "O[BCM.0> BCM.0> m4r\n]P[BCM.0> ]T[1]"},
        // The mark with a count that is not one is output.
        {relay::kConsolePrompt + kMark + "1,x;" + marked("1,0,5"), "O[BCM.0> m4rk1,x;]P[BCM.0> ]T[1]"},
    };
    for (const auto &[output, expected] : cases) {
        for (size_t cut = 0; cut <= output.size(); ++cut) {
            SCOPED_TRACE(output + " cut at " + std::to_string(cut));
            Played run;
            play(run, {"P 0,0,1", "C1 a", "w 2"});
            run.router.console_output(output.data(), cut);
            run.router.console_output(output.data() + cut, output.size() - cut);
            run.router.console_output_ended();
            EXPECT_EQ(run.sink.frames[1], expected);
        }
    }
}

} // namespace
