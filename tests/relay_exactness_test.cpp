// SPDX-License-Identifier: Apache-2.0
// Black-box tests of what a client of switch-console-relay receives: exactly its own output, whole, its turn's
// lines and no other's, however the console's output is cut and whatever it prints, a subshell's lines included.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay_run.h"

namespace {

TEST_F(RelayFixture, OneShotCommandsPrintExactlyTheirOutput)
{
    relay = start_relay();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        std::string out;
    };
    // clang-format off
    const Case cases[] = {
        // The words are joined with single spaces into one line.
        {"words of one command", {"echo", "a", "b  c"}, "", "a b  c\n"},
        {"a command with no output", {"sleep", "1"}, "", ""},
        {"the whole help", {"help"}, "", "Commands of the emulated switch library:\n"},
        {"port status", {"ps"}, "", "port  link  speed\nxe0   up    100G\nxe1   down  -\nxe2   up    100G\nxe3   down  -\n"},
        // A script on standard input: each line in turn, each output before the next line is sent.
        {"a script", {}, "echo one\nmac\necho two", "one\nSource MAC address 11:22:33:44:55:66\ntwo\n"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleRun run = run_cmd(relay, c.args, c.input);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        if (std::string(c.name) == "the whole help")
            EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
        else
            EXPECT_EQ(run.out, c.out);
    }
}

TEST_F(RelayFixture, HundredClientsAtOnceEachGetOnlyTheirOwnOutput)
{
    relay = start_relay();
    std::vector<int> clients;
    for (int i = 0; i < 100; ++i)
        clients.push_back(connect_to(relay.socket));
    // All commands are in before any answer is read.
    for (int i = 0; i < 100; ++i)
        send_frame(clients[i], relay::kCommand, "echo client " + std::to_string(i) + " " + std::string(i * 37, 'x'));
    for (int i = 99; i >= 0; --i) {
        Frame ended;
        EXPECT_EQ(read_response(clients[i], &ended),
                  "client " + std::to_string(i) + " " + std::string(i * 37, 'x') + "\n");
        EXPECT_EQ(ended.type, relay::kPrompt);
        close(clients[i]);
    }
}

TEST_F(RelayFixture, SixtyFourMiBLinePassesWholeBothWays)
{
    relay = start_relay();
    const std::string long_word(64 << 20, 'x');
    ConsoleRun run = run_cmd(relay, {}, "echo " + long_word + "\n", 600);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(run.out == long_word + "\n") << run.out.size() << " bytes";
}

TEST_F(RelayFixture, PromptCutAcrossTwoWritesEndsTheCommand)
{
    // A console that writes its prompt in two pieces, the second a moment after the first, followed by the mark and
    // the count: the lines read, nothing left unread of the bytes it took (read takes them a byte at a time).
    const std::string dir = make_temp_dir();
    const std::string console = dir + "/split-prompt-console";
    std::ofstream(console) << "#!/bin/bash\n"
                              "n=0 taken=0\n"
                              "printf 'BCM'; sleep 0.2; printf '.0> %s0,0,0;' \"$SWITCH_CONSOLE_PROMPT_MARK\"\n"
                              "while IFS= read -r line; do\n"
                              "  n=$((n + 1)) taken=$((taken + ${#line} + 1))\n"
                              "  printf 'ran %s\\nBCM' \"$line\"; sleep 0.2\n"
                              "  printf '.0> %s%d,0,%d;' \"$SWITCH_CONSOLE_PROMPT_MARK\" $n $taken\n"
                              "done\n";
    chmod(console.c_str(), 0755);
    relay = start_relay({"--console", console}, {}, dir);
    // The second command is answered only once the first one's turn has ended at its prompt.
    for (const char *word : {"first", "second"}) {
        ConsoleRun run = run_cmd(relay, {"-t", "10", "a", word});
        EXPECT_EQ(run.out, std::string("ran a ") + word + "\n");
        EXPECT_EQ(run.exit_status, 0);
    }
}

TEST_F(RelayFixture, PromptTextInOutputEndsNoCommand)
{
    relay = start_relay();
    // One after the other.
    EXPECT_EQ(run_cmd(relay, {"echo", "BCM.0>", "inside"}).out, "BCM.0> inside\n");
    EXPECT_EQ(run_cmd(relay, {"mac"}).out, "Source MAC address 11:22:33:44:55:66\n");
    // Overlapping: the second command is asked while the first, whose output holds the prompt text, still runs.
    int first = connect_to(relay.socket), second = connect_to(relay.socket);
    send_frame(first, relay::kCommand, "sleep 300 BCM.0> late");
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("] sleep 300") != std::string::npos; }));
    send_frame(second, relay::kCommand, "echo second");
    EXPECT_EQ(read_until_prompt(first), "BCM.0> late\n");
    EXPECT_EQ(read_until_prompt(second), "second\n");
    close(first);
    close(second);
    // Nothing the relay sends or logs holds its mark.
    EXPECT_EQ(read_log(relay.log).find("BCM.0> BCM.0>"), std::string::npos);
    EXPECT_EQ(run_cmd(relay, {"getenv", "SWITCH_CONSOLE_PROMPT_MARK"}).out, "SWITCH_CONSOLE_PROMPT_MARK is not set\n");
}

TEST_F(RelayFixture, SubshellOfAnAttachedSessionTakesOnlyItsOwnLines)
{
    relay = start_relay();
    int session = connect_to(relay.socket);
    ASSERT_EQ(attach_session(session).type, relay::kPrompt);
    send_frame(session, relay::kCommand, "bsh");
    Frame shown = read_frame(session);
    EXPECT_EQ(shown.payload, "bsh> ");
    // Another client's command comes while the subshell runs: it waits, and is not a line of the subshell.
    int waiting = connect_to(relay.socket);
    send_frame(waiting, relay::kCommand, "echo waited");
    // The relay has it before the session's next line.
    usleep(200000);
    send_frame(session, relay::kCommand, "one");
    std::string subshell;
    while (subshell.find("bsh: one\nbsh> ") == std::string::npos) {
        Frame frame = read_frame(session);
        ASSERT_EQ(frame.type, relay::kOutput) << subshell;
        subshell += frame.payload;
    }
    send_frame(session, relay::kCommand, "exit");
    EXPECT_EQ(read_until_prompt(session), "bsh: back to the diagnostic shell\n");
    Frame taken = read_frame(session);
    EXPECT_EQ(taken.type, relay::kTaken);
    EXPECT_EQ(taken.payload, "3");
    EXPECT_EQ(read_until_prompt(waiting), "waited\n");
    // A third client is answered at once: nobody waits for a prompt that will not come.
    ConsoleRun third = run_cmd(relay, {"-t", "5", "echo", "third"});
    EXPECT_EQ(third.out, "third\n");
    EXPECT_EQ(third.exit_status, 0);
    // The session detaches at once after Ctrl-D, though its three lines had one prompt.
    ConsoleRun attached = run_cmd(relay, {"-t", "5", "-n", "0", "-i"}, "bsh\nin the subshell\nexit\n");
    EXPECT_EQ(attached.out,
              std::string(kPrompt) + "bsh> bsh: in the subshell\nbsh> bsh: back to the diagnostic shell\n" + kPrompt);
    EXPECT_EQ(attached.exit_status, 0);
    close(session);
    close(waiting);
}

TEST_F(RelayFixture, ConsoleLeftInsideASubshellIsTakenOverByASession)
{
    // {how the owner leaves the console inside the subshell}
    const std::vector<std::pair<const char *, std::function<void(const Relay &)>>> leaving = {
        // A one-shot that times out there.
        {"one-shot timed out",
         [](const Relay &relay) {
             ConsoleRun left = run_cmd(relay, {"-t", "0.5", "bsh"});
             EXPECT_EQ(left.exit_status, 124);
         }},
        // An attached session whose connection drops there, as when its SSH connection goes.
        {"session dropped",
         [](const Relay &relay) {
             int session = connect_to(relay.socket);
             ASSERT_EQ(attach_session(session).type, relay::kPrompt);
             send_frame(session, relay::kCommand, "bsh");
             EXPECT_EQ(read_frame(session).payload, "bsh> ");
             close(session);
         }},
    };
    for (const auto &[how, leave] : leaving) {
        SCOPED_TRACE(how);
        relay = start_relay();
        leave(relay);
        // What holds the console is listed at every instant: at once, before the console has been seen to stay
        // inside the command, as its own connection or as gone.
        const ConsoleRun at_once = run_cmd(relay, {"--who"});
        EXPECT_NE(at_once.out.find("\tbsh\n"), std::string::npos) << at_once.out;
        // A one-shot behind it is told who holds the console and how to free it.
        ConsoleRun blocked = run_cmd(relay, {"-t", "0.5", "echo", "blocked"});
        EXPECT_EQ(blocked.exit_status, 124);
        EXPECT_NE(blocked.err.find("the console is inside \"bsh\", left running by"), std::string::npos) << blocked.err;
        EXPECT_NE(blocked.err.find("switch-console-cmd -i"), std::string::npos) << blocked.err;
        ConsoleRun who = run_cmd(relay, {"--who"});
        EXPECT_NE(who.out.find("\tgone\t"), std::string::npos) << who.out;
        EXPECT_NE(who.out.find("\tbsh\n"), std::string::npos) << who.out;
        // The next session takes the console over, is told so and shown the subshell's prompt, and its exit
        // reaches the subshell.
        ConsoleRun session = run_cmd(relay, {"-t", "5", "-n", "0", "-i"}, "exit\n");
        EXPECT_EQ(session.exit_status, 0) << session.err;
        EXPECT_EQ(session.out, "bsh> bsh: back to the diagnostic shell\n" + kPrompt) << read_log(relay.log);
        EXPECT_NE(session.err.find("the console is inside \"bsh\", left running by"), std::string::npos) << session.err;
        // Every client is answered again.
        ConsoleRun third = run_cmd(relay, {"-t", "5", "echo", "third"});
        EXPECT_EQ(third.out, "third\n");
        EXPECT_EQ(third.exit_status, 0);
        EXPECT_EQ(stop_relay(relay), 0);
        remove_tree(relay.dir);
        relay = Relay{};
    }
}

// A session that attaches the moment another has gone inside a subshell is shown the subshell's prompt, never the
// console's own, which the console is not at.
TEST_F(RelayFixture, ASessionAttachingAsTheOwnerGoesInsideASubshellIsShownWhereTheConsoleIs)
{
    relay = start_relay();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        int first = connect_to(relay.socket);
        ASSERT_EQ(attach_session(first).type, relay::kPrompt);
        send_frame(first, relay::kCommand, "bsh");
        ASSERT_EQ(read_frame(first).payload, "bsh> ");
        close(first);
        ASSERT_TRUE(wait_until(
            [&] { return count_of(read_log(relay.log), "relay: detach ") == static_cast<size_t>(2 * round + 1); }));
        int next = connect_to(relay.socket);
        Frame shown;
        send_frame(next, relay::kAttach);
        read_response(next, &shown);
        EXPECT_EQ(shown.type, relay::kPrompt);
        EXPECT_EQ(shown.payload, "bsh> ");
        Frame notice = read_frame(next);
        EXPECT_TRUE(relay::takes_over(notice.payload)) << notice.payload;
        send_frame(next, relay::kCommand, "exit");
        EXPECT_EQ(read_response(next), "bsh: back to the diagnostic shell\n");
        close(next);
        ASSERT_TRUE(wait_until(
            [&] { return count_of(read_log(relay.log), "relay: detach ") == static_cast<size_t>(2 * round + 2); }));
    }
    EXPECT_EQ(stop_relay(relay), 0);
}

// A session that attaches as a client goes with its command still running gets no answer as its own but its own:
// the command ends as it would, and the session's first prompt is the console's after it; or, once the console has
// stayed inside the command, the session is handed it, told so, and shown its end before its own answer.
TEST_F(RelayFixture, ASessionAttachingAsAClientGoesMidCommandGetsOnlyItsOwnAnswers)
{
    relay = start_relay();
    // The switch up first: a session attached before that is shown the console's start.
    ASSERT_EQ(run_cmd(relay, {"echo", "up"}).out, "up\n");
    // {the command the client leaves running: short, or long enough to be handed over}
    for (const std::string &command : {std::string("echo"), std::string("sleep 60")}) {
        for (int round = 0; round < 25; ++round) {
            SCOPED_TRACE(command + ", round " + std::to_string(round));
            const std::string gone = "gone-" + std::to_string(round), mine = "mine-" + std::to_string(round);
            int leaving = connect_to(relay.socket);
            send_frame(leaving, relay::kCommand, command + " " + gone);
            close(leaving);
            int session = connect_to(relay.socket);
            Frame first;
            std::string taken_over;
            send_frame(session, relay::kAttach);
            EXPECT_EQ(read_own_answer(session, &first, &taken_over), "");
            EXPECT_EQ(first.type, relay::kPrompt);
            send_frame(session, relay::kCommand, "echo " + mine);
            Frame ended;
            EXPECT_EQ(read_own_answer(session, &ended, &taken_over), mine + "\n");
            // What was handed over is the other client's, whole.
            EXPECT_TRUE(taken_over.empty() || taken_over == gone + "\n") << taken_over;
            close(session);
        }
    }
    EXPECT_EQ(stop_relay(relay), 0);
}

TEST_F(RelayFixture, TurnsAreFairUnlessAScriptKeepsTheConsole)
{
    // {options of the script, whether another client's one-shot runs before the script's last line}
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        // A script through an attached session sends all its lines at once; the one-shot still runs in its turn.
        {{"-n", "0", "-i"}, true},
        // -x keeps the console for the whole script.
        {{"-x"}, false},
    };
    for (const auto &[options, interleaved] : cases) {
        SCOPED_TRACE(options[0]);
        relay = start_relay();
        std::string script;
        for (int i = 0; i < 20; ++i)
            script += "sleep 20 line" + std::to_string(i) + "\n";
        ConsoleRun scripted;
        std::thread running([&] { scripted = run_cmd(relay, options, script); });
        EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("line1\n") != std::string::npos; }));
        ConsoleRun who = run_cmd(relay, {"--who"});
        EXPECT_EQ(who.out.find("\texclusive\t") != std::string::npos, !interleaved) << who.out;
        ConsoleRun one_shot = run_cmd(relay, {"echo", "between"});
        EXPECT_EQ(one_shot.out, "between\n");
        running.join();
        EXPECT_EQ(scripted.exit_status, 0) << scripted.err;
        const std::string log = read_log(relay.log);
        EXPECT_EQ(log.find("] echo between") < log.find("] sleep 20 line19"), interleaved) << log;
        EXPECT_EQ(stop_relay(relay), 0);
        remove_tree(relay.dir);
        relay = Relay{};
    }
}

TEST_F(RelayFixture, ACommandWaitingLongIsToldWhoRunsWhat)
{
    relay = start_relay();
    int running = connect_to(relay.socket);
    send_frame(running, relay::kCommand, "sleep 1500 done");
    EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("] sleep 1500") != std::string::npos; }));
    int waiting = connect_to(relay.socket);
    send_frame(waiting, relay::kCommand, "echo after");
    Frame told = read_frame(waiting);
    EXPECT_EQ(told.type, relay::kNotice);
    const std::string user = getpwuid(geteuid())->pw_name;
    EXPECT_TRUE(std::regex_match(
        told.payload, std::regex("waiting for the console: " + user + " runs \"sleep 1500 done\" \\(1\\.[0-9] s\\)")))
        << told.payload;
    EXPECT_EQ(read_response(waiting), "after\n");
    EXPECT_EQ(read_response(running), "done\n");
    close(running);
    close(waiting);
}

} // namespace
