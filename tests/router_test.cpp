// SPDX-License-Identifier: Apache-2.0
// Tests of the relay's router: where the console's output is cut, who owns the console's input, who gets which
// bytes, driven by tables of steps.
#include "relay/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "relay/state.h"
#include "router_play.h"

namespace {

using namespace router_play;

// Each table is played twice: as it is, and with the router carried over to a new one before every step, which
// must decide the same, byte for byte.
struct CarriedAtEveryStep {
    CarriedAtEveryStep()
    {
        gCarried = true;
    }
    ~CarriedAtEveryStep()
    {
        gCarried = false;
    }
};
#define ROUTER_TEST(name)                                                                                              \
    void name##_tables();                                                                                              \
    TEST(Router, name)                                                                                                 \
    {                                                                                                                  \
        name##_tables();                                                                                               \
    }                                                                                                                  \
    TEST(RouterCarriedAtEveryStep, name)                                                                               \
    {                                                                                                                  \
        CarriedAtEveryStep carried;                                                                                    \
        name##_tables();                                                                                               \
    }                                                                                                                  \
    void name##_tables()

struct OwnershipCase {
    const char *name;
    std::vector<std::string> steps;
    std::string input;                           // what reached the console's input
    std::map<unsigned long, std::string> frames; // what each client got
};

ROUTER_TEST(OneClientsLinesAtATime)
{
    const std::vector<OwnershipCase> cases = {
        // A second client's command waits until the first one's prompt, then goes in.
        {"two one-shots",
         {"P 0,0", "C1 a", "C2 b", "w", "O A\\n", "P 1,0", "w", "O B\\n", "P 2,0"},
         "a\nb\n",
         {{1, "O[A\n]P[BCM.0> ]T[1]"}, {2, "O[B\n]P[BCM.0> ]T[1]"}}},
        // Output holding the prompt text, without the mark, is output.
        {"prompt text in output",
         {"P 0,0", "C1 echo BCM.0> inside", "C2 mac", "w", "O BCM.0> inside\\n", "P 1,0", "w", "O MAC\\n", "P 2,0"},
         "echo BCM.0> inside\nmac\n",
         {{1, "O[BCM.0> inside\n]P[BCM.0> ]T[1]"}, {2, "O[MAC\n]P[BCM.0> ]T[1]"}}},
        // A subshell started by an attached session takes the session's later lines; the one-shot queued behind it
        // goes in only when the console is back at its prompt, though the loop read one line of three.
        {"subshell of an attached session",
         {"P 0,0", "A1", "C1 bsh", "w", "O bsh> ", "C2 mac", "C1 one", "w", "O bsh: one\\nbsh> ", "C1 exit", "w",
          "O back\\n", "P 1,0", "w", "O MAC\\n", "P 2,0"},
         "bsh\none\nexit\nmac\n",
         {{1, "P[BCM.0> ]O[bsh> bsh: one\nbsh> back\n]P[BCM.0> ]T[3]"}, {2, "O[MAC\n]P[BCM.0> ]T[1]"}}},
        // A line typed ahead that was written only after the console counted is read by the loop, whose prompt
        // ends the turn.
        {"type-ahead written after the count",
         {"P 0,0", "A1", "C1 a", "w", "C1 b", "P 1,0,2", "w", "C2 c", "O B\\n", "P 2,0", "w"},
         "a\nb\nc\n",
         {{1, "P[BCM.0> ]P[BCM.0> ]O[B\n]P[BCM.0> ]T[2]"}, {2, ""}}},
        // ... and so is one still unread in the pipe.
        {"type-ahead still unread",
         {"P 0,0", "A1", "C1 a", "w", "C1 b", "w", "P 1,2", "C2 c", "w", "P 2,0", "w"},
         "a\nb\nc\n",
         {{1, "P[BCM.0> ]P[BCM.0> ]P[BCM.0> ]T[2]"}}},
        // Unread input at a prompt keeps the turn.
        {"unread input at the prompt",
         {"P 0,0", "C1 a", "C1 b", "C2 c", "w", "P 1,2", "P 2,0", "w"},
         "a\nb\nc\n",
         {{1, "P[BCM.0> ]P[BCM.0> ]T[2]"}}},
        // A client that went mid-command keeps its turn to the prompt; its output goes to nobody else.
        {"owner gone mid-command",
         {"P 0,0", "C1 a", "w", "G1", "C2 b", "O A\\n", "P 1,0", "w", "O B\\n", "P 2,0"},
         "a\nb\n",
         {{2, "O[B\n]P[BCM.0> ]T[1]"}}},
        // Commands sent before a client went still run, in their turn.
        {"queued lines of a gone client",
         {"P 0,0", "C1 a", "C2 b", "G2", "w", "P 1,0", "w", "O B\\n", "P 2,0"},
         "a\nb\n",
         {{1, "P[BCM.0> ]T[1]"}}},
        // Before the first prompt, output goes to attached sessions and commands wait.
        {"before the first prompt",
         {"A1", "C2 a", "w", "O banner\\n", "P 0,0", "w", "O A\\n", "P 1,0"},
         "a\n",
         {{1, "O[banner\n]P[BCM.0> ]"}, {2, "O[A\n]P[BCM.0> ]T[1]"}}},
        // Watchers get all output, the prompt text included and the mark not; one that comes while the console waits
        // at its prompt is shown the prompt first.
        {"watcher",
         {"W3", "O up\\n", "P 0,0", "W4", "C1 a", "w", "O A\\n", "P 1,0"},
         "a\n",
         {{1, "O[A\n]P[BCM.0> ]T[1]"},
          {3, "O[up\nBCM.0> ]S[1 1\na]O[A\nBCM.0> ]"},
          {4, "O[BCM.0> ]S[1 1\na]O[A\nBCM.0> ]"}}},
        // Pipelined commands: each shows after the prompt that the console reads it at; those a subshell takes do
        // not, and one that comes while the console waits shows at once.
        {"transcript",
         {"W3", "P 0,0", "A1", "C1 bsh", "C1 one", "w", "O bsh> bsh: one\n", "C1 exit", "w", "P 1,0", "C1 echo", "w",
          "P 2,0"},
         "bsh\none\nexit\necho\n",
         {{3, "O[BCM.0> ]S[1 1\nbsh]O[bsh> bsh: one\nBCM.0> ]S[1 1\necho]O[BCM.0> ]"}}},
        // Clients waiting behind a running command go in the order they came.
        {"three waiting",
         {"P 0,0", "C1 a", "w", "C3 c", "C2 b", "C4 d", "P 1,0", "w", "P 2,0", "w", "P 3,0", "w", "P 4,0"},
         "a\nc\nb\nd\n",
         {{2, "P[BCM.0> ]T[1]"}}},
        // The owner gone while the console has one of its lines still to read: the line runs and is shown.
        {"owner gone with a line unread",
         {"P 0,0", "W3", "C1 a", "C1 b", "w", "G1", "P 1,2", "P 2,0"},
         "a\nb\n",
         {{3, "O[BCM.0> ]S[1 1\na]O[BCM.0> ]S[1 1\nb]O[BCM.0> ]"}}},
        // Who comes later is sent the last lines first, commands shown after their prompts.
        {"replay",
         {"O banner\n", "P 0,0", "C1 mac", "w", "O MAC\n", "P 1,0", "W3 3", "A4 2", "A5 9", "W6 0"},
         "mac\n",
         {{3, "E[banner\nBCM.0> mac\nMAC\n]O[BCM.0> ]"},
          {4, "E[BCM.0> mac\nMAC\n]P[BCM.0> ]"},
          {5, "E[banner\nBCM.0> mac\nMAC\n]P[BCM.0> ]"},
          {6, "O[BCM.0> ]"}}},
        // A watcher that asks for no earlier lines while a command is part-way through a line begins after it: it is
        // shown no part of a line it did not see begin.
        {"no earlier lines, mid-line",
         {"P 0,0", "C1 a", "w", "O half", "W3 0", "O  done\\n", "P 1,0"},
         "a\n",
         {{3, "O[ done\nBCM.0> ]"}}},
        // While another client waits, a turn that has run its slice ends at the first prompt with all its lines
        // taken; the owner's later lines run after the waiting client's, round robin.
        {"fair turns",
         {"P 0,0", "t 0", "C1 a", "C1 b", "w", "C2 x", "t 20", "C1 c", "P 1,2", "P 2,0", "w", "P 3,0", "w", "P 4,0"},
         "a\nb\nx\nc\n",
         {{1, "P[BCM.0> ]P[BCM.0> ]T[2]P[BCM.0> ]T[3]"}, {2, "P[BCM.0> ]T[1]"}}},
        // A client that comes while others wait with lines held back from their turns goes before them.
        {"newcomer before those that had a turn",
         {"P 0,0", "t 0", "C1 a", "w", "C2 x", "t 5", "C1 b", "P 1,0", "C3 y", "w", "P 2,0", "w", "P 3,0", "w",
          "P 4,0"},
         "a\nx\ny\nb\n",
         {{1, "P[BCM.0> ]T[1]P[BCM.0> ]T[2]"}, {3, "P[BCM.0> ]T[1]"}}},
        // A client back soon after its turn waits behind one whose turn ended before, so that no script is kept
        // waiting for ever by others taking turns.
        {"longest since its turn first",
         {"P 0,0", "t 0",   "C1 a", "w",   "C2 x", "C3 z",  "t 5", "C1 b",  "P 1,0", "w",
          "t 6",   "P 2,0", "w",    "t 7", "C2 y", "P 3,0", "w",   "P 4,0", "w",     "P 5,0"},
         "a\nx\nz\nb\ny\n",
         {{2, "P[BCM.0> ]T[1]P[BCM.0> ]T[2]"}}},
        // Behind a client that has had a turn already, the owner's turn runs the longer shared slice...
        {"shared slice not run",
         {"P 0,0", "t 0", "C1 a", "w", "C2 x", "t 5", "C1 b", "P 1,0", "C2 y", "w", "t 15", "C2 z", "w", "P 2,0",
          "P 3,0", "P 4,0", "w", "P 5,0"},
         "a\nx\ny\nz\nb\n",
         {{2, "P[BCM.0> ]T[3]"}}},
        // ... and ends once it has.
        {"shared slice run",
         {"P 0,0", "t 0", "C1 a", "w", "C2 x", "t 5", "C1 b", "P 1,0", "C2 y", "w", "t 30", "C2 z", "w", "P 2,0",
          "P 3,0", "w", "P 4,0", "w", "P 5,0"},
         "a\nx\ny\nb\nz\n",
         {{2, "P[BCM.0> ]T[2]P[BCM.0> ]T[3]"}}},
        // Within its slice, the owner's lines go on.
        {"slice not run",
         {"P 0,0", "t 0", "C1 a", "w", "C2 x", "t 1", "C1 b", "P 1,0", "w", "P 2,0", "w", "P 3,0"},
         "a\nb\nx\n",
         {{1, "P[BCM.0> ]P[BCM.0> ]T[2]"}, {2, "P[BCM.0> ]T[1]"}}},
        // A turn inside a subshell is never cut: the lines held back from a console that has taken all and shows no
        // prompt are written once it has waited for them a moment.
        {"subshell turn never cut",
         {"P 0,0",   "t 0", "C1 bsh", "w", "O bsh> ", "C2 x", "t 20", "C1 one",
          "q 0",     "k",   "t 30",   "k", "t 45",    "k",    "w",    "O bsh: one\\nbsh> ",
          "C1 exit", "w",   "P 1,0",  "w", "P 2,0"},
         "bsh\none\nexit\nx\n",
         {{1, "O[bsh> bsh: one\nbsh> ]P[BCM.0> ]T[3]"}, {2, "P[BCM.0> ]T[1]"}}},
        // An exclusive client keeps the console across its prompts, until it goes.
        {"exclusive",
         {"P 0,0", "X1", "C1 a", "w", "C2 x", "t 50", "P 1,0", "C1 b", "w", "P 2,0", "G1", "w", "P 3,0"},
         "a\nb\nx\n",
         {{1, "P[BCM.0> ]T[1]P[BCM.0> ]T[2]"}, {2, "P[BCM.0> ]T[1]"}}},
        // An exclusive client that went with lines still to run keeps the console for those alone.
        {"exclusive gone with lines to run",
         {"P 0,0", "X1", "C1 a", "C1 b", "w", "C2 x", "G1", "P 1,2", "P 2,0", "w", "P 3,0"},
         "a\nb\nx\n",
         {{2, "P[BCM.0> ]T[1]"}}},
        // The owner gone inside a subshell: its turn passes to the session that attaches next, which is shown the
        // subshell's prompt and told what it takes over, and whose lines go to the subshell; the one-shot waiting
        // runs once the console is back.
        {"turn of a client that went, taken over",
         {"P 0,0", "t 7", "C1 bsh", "w", "O bsh> ", "G1", "C2 mac", "q 0", "k", "t 30", "k", "A3", "C3 exit", "w",
          "O back\\n", "P 1,0", "w", "O MAC\\n", "P 2,0"},
         "bsh\nexit\nmac\n",
         {{3, "P[bsh> ]N[the console is inside \"bsh\", left running by 1 (uid 1, gone) since T7; your lines go to "
              "it]O[back\n]P[BCM.0> ]T[1]"},
          {2, "N[waiting for the console: the console is inside \"bsh\", left running by 1 (uid 1, gone) since T7; "
              "attach a session (switch-console-cmd -i) to take it over and end it]O[MAC\n]P[BCM.0> ]T[1]"}}},
        // ... or to a session already attached, once the console has taken all and stayed inside.
        {"turn of a client that went, to a session attached",
         {"P 0,0", "A3", "C1 bsh", "w", "G1", "q 0", "k", "t 30", "k", "C3 exit", "w", "P 1,0"},
         "bsh\nexit\n",
         {{3, "P[BCM.0> ]N[the console is inside \"bsh\", left running by 1 (uid 1, gone) since T0; your lines go to "
              "it]P[BCM.0> ]T[1]"}}},
        // A one-shot of a client that went runs in its turn, its output to nobody else, though a session is attached.
        {"queued line of a client that went",
         {"P 0,0", "A3", "C1 a", "C2 b", "G2", "w", "P 1,0", "w", "q 0", "k", "O B\\n", "t 10", "k", "P 2,0"},
         "a\nb\n",
         {{3, "P[BCM.0> ]"}}},
        // A client waiting more than a second is told who runs what, once.
        {"waiting told",
         {"P 0,0", "t 0", "C1 sleep 4000", "w", "C2 x", "t 900", "k", "t 1500", "k", "t 2500", "k"},
         "sleep 4000\n",
         {{2, "N[waiting for the console: 1 runs \"sleep 4000\" (1.5 s)]"}}},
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

TEST(Router, KeepsExactlyTheRecentLinesAskedForAndRunsOnlyTheOwnersCommand)
{
    // {lines kept, the earlier output a watcher that asks for 10 is sent}
    const std::vector<std::pair<size_t, std::string>> cases = {
        {3, "E[three\nfour\nfive\n]"}, // the last 3 of 5
        {1, "E[five\n]"},              // the last one
        {0, ""},                       // none kept, none sent
    };
    for (const auto &[kept, sent] : cases) {
        SCOPED_TRACE(kept);
        Recorder sink;
        relay::Router router(kMark, sink, kept);
        for (unsigned long id : {1, 2, 3})
            router.add_client(id, static_cast<uid_t>(id));
        const std::string output = "one\ntwo\nthree\nfour\nfive\n";
        router.console_output(output.data(), output.size());
        router.watch(3, 10);
        const std::string prompt = marked("0,0,0");
        router.console_output(prompt.data(), prompt.size());
        router.command(1, "sleep 10", 0);
        EXPECT_EQ(router.running(1), "sleep 10");
        EXPECT_EQ(router.running(2), "") << "a client that is not the owner runs nothing";
        EXPECT_EQ(sink.frames[3].substr(0, sent.size()), sent);
    }
}

ROUTER_TEST(LinesAskedForOneAtATimeGoEachOnceTheOneBeforeIsDone)
{
    struct Case {
        const char *name;
        std::vector<std::string> steps;
        std::string input;            // what reached the console's input
        std::vector<std::string> log; // parts of the log
    };
    const std::vector<Case> cases = {
        // Lines sent ahead go in together when not asked for one at a time ...
        {"ahead", {"P 0,0", "C1 a", "C1 b", "w"}, "a\nb\n", {}},
        // ... and one at a time when asked, each once the one before has its prompt.
        {"one at a time", {"P 0,0", "J1", "C1 a", "C1 b", "w"}, "a\n", {}},
        {"the next after the prompt",
         {"P 0,0", "J1", "C1 a", "C1 b", "C1 c", "w", "O A\n", "P 1,0", "w", "P 2,0", "w"},
         "a\nb\nc\n",
         {}},
        // A failure with stop-on-failure: the lines after it are not run, nor one that comes later.
        {"stopped at a failure",
         {"P 0,0", "E1", "C1 a", "C1 b", "C1 c", "w", "F 1,0", "w", "C1 d", "w"},
         "a\n",
         {"withdrawn 1(1)#1: 2 lines not yet run, the line before failed",
          "not run for 1(1)#1: \"d\": a line before it failed"}},
        // Without it, a failure stops nothing.
        {"a failure, one at a time", {"P 0,0", "J1", "C1 a", "C1 b", "w", "F 1,0", "w"}, "a\nb\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Played run;
        play(run, c.steps);
        EXPECT_EQ(run.input, c.input);
        for (const std::string &part : c.log)
            EXPECT_NE(run.sink.log.find(part), std::string::npos) << run.sink.log;
    }
}

ROUTER_TEST(LinesWrittenAheadToAGatedConsoleAreWithdrawnExactlyWhenNotBegun)
{
    struct Case {
        const char *name;
        std::vector<std::string> steps;
        std::string input;  // what reached the console's input
        std::string frames; // client 1's
        std::string other;  // client 2's
    };
    const std::vector<Case> cases = {
        // Asked for one at a time, a script's lines still go ahead to a console that can withdraw them (as many as
        // it answered lately, and one more).
        {"ahead", {"g", "P 0,0", "J1", "C1 a", "C1 b", "C1 c", "w"}, "a\nb\n", "", ""},
        // ... and one at a time to one that cannot; those not written are withdrawn all the same.
        {"no gate", {"P 0,0", "J1", "C1 a", "C1 b", "C1 c", "w", "B1"}, "a\n", "G[2]", ""},
        // The console runs the first: the one written after it is withdrawn, and the one not written. Its prompt,
        // counting the withdrawn one unread, ends the turn (the console drops it as it reads on), and the next
        // client's line follows it.
        {"withdrawn behind the running line",
         {"g", "P 0,0", "J1", "C1 a", "C1 b", "C1 c", "w", "b 0", "B1", "C2 x", "O A\n", "P 1,2", "w", "O X\n",
          "P 2,0"},
         "a\nb\nx\n",
         "G[2]O[A\n]P[BCM.0> ]T[1]",
         "O[X\n]P[BCM.0> ]T[1]"},
        // Withdrawn while the console waits at its prompt for them: the turn ends there and then.
        {"withdrawn at the prompt",
         {"g", "P 0,0", "J1", "C1 a", "C1 b", "w", "b 0", "O A\n", "P 1,2", "C2 x", "B1", "w", "O X\n", "P 2,0"},
         "a\nb\nx\n",
         "O[A\n]P[BCM.0> ]T[1]G[1]",
         "O[X\n]P[BCM.0> ]T[1]"},
        // Lines the console has begun are not withdrawn.
        {"all begun", {"g", "P 0,0", "J1", "C1 a", "C1 b", "w", "b 0", "b 2", "B1"}, "a\nb\n", "G[0]", ""},
        // Written and withdrawn twice before the console read on: one stretch, dropped as one.
        {"twice",
         {"g", "P 0,0", "J1", "C1 a", "C1 b", "w", "b 0", "B1", "C1 c", "w", "B1", "C2 x", "O A\n", "P 1,4", "w",
          "O X\n", "P 2,0"},
         "a\nb\nc\nx\n",
         "G[1]G[1]O[A\n]P[BCM.0> ]T[1]",
         "O[X\n]P[BCM.0> ]T[1]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Played run;
        play(run, c.steps);
        EXPECT_EQ(run.input, c.input);
        EXPECT_EQ(run.sink.frames[1], c.frames);
        EXPECT_EQ(run.sink.frames[2], c.other);
    }
}

ROUTER_TEST(TurnEndsOnlyWhenTheCountSaysEveryByteWasTaken)
{
    // A pipelined line is written in two pieces, cut at every byte, while the console counts at its prompt after
    // the first line: whatever the count saw of the write, the line is not taken, and the turn goes on until the
    // prompt after it.
    const std::string second = "echo second line";
    for (size_t cut = 0; cut <= second.size() + 1; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        for (bool counted_after_write : {false, true}) {
            Played run;
            play(run, {"P 0,0", "C1 a", "w", "C1 " + second, "w " + std::to_string(cut), "C2 other"});
            // Seen before the piece was written: 2 bytes written, none unread; after: the piece is unread.
            const std::string count =
                counted_after_write ? "1," + std::to_string(cut) + "," + std::to_string(2 + cut) : "1,0,2";
            play(run, {"P " + count, "w", "O SECOND\\n"});
            EXPECT_EQ(run.sink.frames[2], "") << "the other client's turn began early";
            play(run, {"P 2,0", "w", "O OTHER\\n", "P 3,0"});
            EXPECT_EQ(run.sink.frames[1], "P[BCM.0> ]O[SECOND\n]P[BCM.0> ]T[2]");
            EXPECT_EQ(run.sink.frames[2], "O[OTHER\n]P[BCM.0> ]T[1]");
        }
    }
}

ROUTER_TEST(TheTakeOverRecordNamesTheOneWhoLeft)
{
    Played run;
    play(run, {"P 0,0", "A3", "C1 bsh", "w", "G1", "q 0", "k", "t 30", "k"});
    EXPECT_NE(run.sink.log.find("{relay take-over 3(3)#3: the console is inside \"bsh\", left running by 1 (uid 1, "
                                "gone) since T0}"),
              std::string::npos)
        << run.sink.log;
}

ROUTER_TEST(MarkedPromptCutAnywhereAcrossTwoReads)
{
    struct Case {
        std::string output;
        std::string frames; // what the owner of the command gets
        std::string done;   // ... and the result of its line
    };
    const std::vector<Case> cases = {
        // A prompt with its mark and count, then the next command's output.
        {"out\n" + marked("1,0,2") + "x", "O[out\n]P[BCM.0> ]T[1]", "[]"},
        // ... with what the shell returned: nothing, a success, a failure, no shell.
        {"out\n" + marked("1,0,2,") + "x", "O[out\n]P[BCM.0> ]T[1]", "[]"},
        {"out\n" + marked("1,0,2,0") + "x", "O[out\n]P[BCM.0> ]T[1]", "[0]"},
        {"out\n" + marked("1,0,2,-2147483648") + "x", "O[out\n]P[BCM.0> ]T[1]", "[-2147483648]"},
        {"out\n" + marked("1,0,2,n"), "O[out\n]P[BCM.0> ]T[1]", "[n]"},
        // The prompt text without the mark, then the real one.
        {"BCM.0> BCM.0> m4r\n" + marked("1,0,2,7"), "O[BCM.0> BCM.0> m4r\n]P[BCM.0> ]T[1]", "[7]"},
        // The mark with a count that is not one is output, a status that is not one too.
        {relay::kConsolePrompt + kMark + "1,x;" + marked("1,0,2"), "O[BCM.0> m4rk1,x;]P[BCM.0> ]T[1]", "[]"},
        {marked("1,0,2,1x") + marked("1,0,2,3"), "O[BCM.0> m4rk1,0,2,1x;]P[BCM.0> ]T[1]", "[3]"},
        {marked("1,0,2,-") + marked("1,0,2,3"), "O[BCM.0> m4rk1,0,2,-;]P[BCM.0> ]T[1]", "[3]"},
        // Two prompts and the start of a third in one read: what follows the command's prompt is nobody's.
        {"out\n" + marked("1,0,2,5") + "late\n" + marked("1,0,2,6") + "BCM.0> m4", "O[out\n]P[BCM.0> ]T[1]", "[5]"},
    };
    for (const Case &c : cases) {
        for (size_t cut = 0; cut <= c.output.size(); ++cut) {
            SCOPED_TRACE(c.output + " cut at " + std::to_string(cut));
            Played run;
            play(run, {"P 0,0", "C1 a", "w"});
            run.router->console_output(c.output.data(), cut);
            // Carried here, the new router holds the start of a prompt cut in two.
            if (gCarried)
                run.carry();
            run.router->console_output(c.output.data() + cut, c.output.size() - cut);
            run.router->console_output_ended();
            EXPECT_EQ(run.sink.frames[1], c.frames);
            EXPECT_EQ(run.sink.done[1], c.done);
        }
    }
}

ROUTER_TEST(EachLineTakenIsToldItsResult)
{
    struct Case {
        const char *name;
        std::vector<std::string> steps;
        std::map<unsigned long, std::string> done; // the results each client is told, in order
    };
    const std::vector<Case> cases = {
        {"one-shots of two clients, each told its own",
         {"P 0,0", "C1 a", "C2 bb", "w", "P 1,0,2,0", "w", "P 2,0,5,-1"},
         {{1, "[0]"}, {2, "[-1]"}}},
        {"a session's lines a subshell read have no result; the line that started it has the shell's",
         {"A1", "P 0,0", "C1 bsh", "w", "O bsh> ", "C1 x", "w", "O bsh> ", "C1 exit", "w", "P 1,0,11,0"},
         {{1, "[0][][]"}}},
        {"lines typed ahead, each told at its own prompt",
         {"A1", "P 0,0", "C1 a", "C1 b", "w", "P 1,2,4,1", "P 2,0,4,2"},
         {{1, "[1][2]"}}},
        {"a line not yet taken when the console counted waits for the prompt after it",
         {"A1", "P 0,0", "C1 a", "w", "C1 b", "w 1", "P 1,0,3,0", "w", "P 2,0,4,0"},
         {{1, "[0][0]"}}},
        {"a client that went is told nothing",
         {"P 0,0", "C1 a", "w", "G1", "C2 b", "P 1,0,2,0", "w", "P 2,0,4,0"},
         {{1, ""}, {2, "[0]"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Played run;
        play(run, c.steps);
        for (const auto &[id, done] : c.done)
            EXPECT_EQ(run.sink.done[id], done) << "client " << id;
    }
    // The result gives when the console began the line and how long it ran: it began once the console was back at
    // its prompt, after the line before it.
    Played run;
    play(run, {"A1", "t 100", "P 0,0", "C1 a", "C1 b", "w", "t 150", "P 1,2,4,0", "t 400", "P 2,0,4,0"});
    EXPECT_EQ(run.sink.last_done, "0\t1800000000150\t250");
}

} // namespace
