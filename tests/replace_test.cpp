// SPDX-License-Identifier: Apache-2.0
// Tests of the switch outliving its relay: the relay's program replaced under a running console with every client
// kept, a program that cannot take over refused, and a relay that died replaced by one that finds the same console
// again through the descriptors the service manager kept.
#include <gtest/gtest.h>

#include <fstream>

#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "relay/console_child.h"
#include "relay/router.h"
#include "relay_run.h"
#include "service_manager.h"

namespace {

struct RelayReplaced : RelayTest {};

TEST_F(RelayReplaced, AHalfReadFrameAndOutputNotYetSentAreCarried)
{
    std::string why;
    if (!relay_can_replace_itself(&why))
        GTEST_SKIP() << why;
    relay = start_relay();
    // Output far larger than the socket takes: most of it waits in the relay when it is replaced.
    const std::string big(3u << 20, 'b');
    int reader = connect_to(relay.socket);
    send_frame(reader, relay::kCommand, "echo " + big);
    ASSERT_TRUE(wait_until([&] { return read_file(relay.log).find(" end ") != std::string::npos; }));
    // A frame cut in two, the relay replaced between its halves.
    int writer = connect_to(relay.socket);
    std::string frame;
    relay::append_frame(frame, relay::kCommand, "echo whole");
    ASSERT_EQ(send(writer, frame.data(), 3, MSG_NOSIGNAL), 3);
    ASSERT_TRUE(wait_until([&] { return count_of(read_log(relay.log), "echo ") >= 1; }));
    usleep(20000);
    ConsoleRun reload = run_cmd(relay, {"--reload"});
    ASSERT_EQ(reload.exit_status, 0) << reload.err;
    EXPECT_EQ(reload.out, "relay replaced: " + std::string(SWITCH_CONSOLE_VERSION) + " -> " + SWITCH_CONSOLE_VERSION +
                              ", console kept\n");
    ASSERT_EQ(send(writer, frame.data() + 3, frame.size() - 3, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size() - 3));
    EXPECT_EQ(read_response(writer), "whole\n");
    EXPECT_EQ(read_response(reader), big + "\n");
    close(reader);
    close(writer);
    const std::string log = read_log(relay.log);
    EXPECT_EQ(count_of(log, "relay: start: the console"), 1u) << log;
    EXPECT_NE(log.find("relay: replaced: "), std::string::npos) << log;
    EXPECT_EQ(stop_relay(relay), 0) << read_file(relay.err);
}

TEST_F(RelayReplaced, DuringTheStartTheNewRelayWaitsForTheFirstPrompt)
{
    std::string why;
    if (!relay_can_replace_itself(&why))
        GTEST_SKIP() << why;
    const std::string dir = make_temp_dir();
    ServiceManager manager(dir);
    std::vector<std::string> env = manager.environment();
    env.push_back("SAI_EMULATOR_CREATE_MS=1500");
    relay = start_relay({}, env, dir);
    ConsoleRun reload = run_cmd(relay, {"--reload"});
    EXPECT_EQ(reload.exit_status, 0) << reload.err;
    EXPECT_EQ(run_cmd(relay, {"echo", "after", "the", "start"}).out, "after the start\n");
    const std::string log = read_log(relay.log);
    // Ready once, told by the new relay, once the switch was up.
    EXPECT_LT(log.find("relay: replaced: "), log.find("relay: ready: the switch is up")) << log;
    EXPECT_EQ(count_of(log, "relay: ready: the switch is up"), 1u) << log;
    EXPECT_TRUE(manager.wait_for("READY=1"));
    EXPECT_FALSE(manager.wait_for("READY=1", 200)) << "ready twice";
    EXPECT_EQ(stop_relay(relay), 0) << read_file(relay.err);
}

TEST_F(RelayReplaced, AProgramThatCannotTakeOverLeavesTheOldOneServing)
{
    // The relay runs from a copy of its own, which each case replaces, as an upgrade would.
    const std::string dir = make_temp_dir();
    Programs programs;
    programs.relay = dir + "/switch-console-relay";
    std::filesystem::copy_file(Programs().relay, programs.relay);
    relay = start_relay({}, {}, dir, -1, programs);
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    struct Case {
        const char *name;
        std::string program; // put where the relay's program was
        std::string said;    // in what the caller is told
    };
    const std::vector<Case> cases = {
        {"a new option it does not know",
         "#!/bin/sh\necho \"switch-console-relay: unrecognized option '--group'\" >&2\nexit 2\n",
         "cannot start: switch-console-relay: unrecognized option '--group'"},
        {"a library missing", "#!/bin/sh\nexit 127\n", "could not be run (a library it needs is missing?)"},
        {"not the relay at all", "#!/bin/sh\necho hello\n", "is not a relay that can take over this one"},
        {"a relay of another state", "#!/bin/sh\necho 'takes over: 9.9.9' | head -c 5\nexit 0\n",
         "is not a relay that can take over"},
        {"a file that is not a program", "", "Permission denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(programs.relay);
        std::ofstream(programs.relay) << c.program;
        if (!c.program.empty())
            chmod(programs.relay.c_str(), 0755);
        ConsoleRun reload = run_cmd(relay, {"--reload"});
        EXPECT_NE(reload.exit_status, 0);
        EXPECT_NE(reload.err.find("the relay was not replaced: the new relay " + programs.relay), std::string::npos)
            << reload.err;
        EXPECT_NE(reload.err.find(c.said), std::string::npos) << reload.err;
        ConsoleRun after = run_cmd(relay, {"echo", "still", "served"});
        EXPECT_EQ(after.out, "still served\n");
        EXPECT_NE(read_log(relay.log).find("relay: the relay was not replaced: "), std::string::npos);
    }
    EXPECT_EQ(stop_relay(relay), 0) << read_file(relay.err);
}

// An interrupt sent before a reload is told its verdict by the program that replaced the one that sent it, and the
// owner's next lines wait for it as they would have.
TEST_F(RelayReplaced, AnInterruptsVerdictIsGivenAcrossAReload)
{
    std::string why;
    if (!relay_can_replace_itself(&why) || !signal_dispositions_are_the_librarys(&why))
        GTEST_SKIP() << why;
    // The library catches SIGINT, and its sleep does not stop for it.
    relay = start_relay({}, {"SAI_EMULATOR_SIGINT=ignored"});
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    ConsoleRun slow, stop;
    std::thread running([&] { slow = run_cmd(relay, {"sleep", "1500", "slept"}); });
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("] sleep 1500 slept\n") != std::string::npos; }));
    std::thread interrupting([&] { stop = run_cmd(relay, {"--interrupt"}); });
    EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find(": SIGINT sent") != std::string::npos; }));
    const ConsoleRun reload = run_cmd(relay, {"--reload"});
    interrupting.join();
    running.join();
    EXPECT_EQ(reload.exit_status, 0) << reload.err;
    EXPECT_EQ(slow.out, "slept\n");
    EXPECT_EQ(stop.exit_status, 0) << stop.out << stop.err;
    EXPECT_NE(stop.out.find("interrupted \"sleep 1500 slept\""), std::string::npos) << stop.out << stop.err;
    const std::string log = read_log(relay.log);
    EXPECT_LT(log.find("relay: replaced: "), log.find("\" of " + own_who() + ": it ended")) << log;
    EXPECT_EQ(run_cmd(relay, {"echo", "after"}).out, "after\n");
    EXPECT_EQ(stop_relay(relay), 0);
}

// What the relay runs next is for root and its own user to install: no other role's client may have it run.
TEST_F(RelayReplaced, OnlyRootOrTheRelaysOwnUserMayReplaceIt)
{
    Nobody nobody;
    std::string why;
    if (!nobody_can_run(&nobody, &why))
        GTEST_SKIP() << why;
    const std::string &dir = nobody.dir, &name = nobody.group;
    const Programs &programs = nobody.programs;
    // {the role uid 65534 (in group 65534 alone) is given}: each may connect, none may replace the relay.
    for (const std::vector<std::string> &role :
         {std::vector<std::string>{"--group", name}, {"--admin-group", name}, {"--watch-group", name}}) {
        SCOPED_TRACE(role[0]);
        relay = start_relay(role, {}, dir);
        ASSERT_LT(relay.ended, 0) << read_file(relay.err);
        auto program = [this] { return std::filesystem::read_symlink("/proc/" + std::to_string(relay.pid) + "/exe"); };
        const auto before = program();
        const ConsoleRun run = as_nobody(relay, programs, {"--reload"});
        EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
        EXPECT_NE(run.err.find("only root or the relay's own user may replace the relay"), std::string::npos)
            << run.err;
        EXPECT_EQ(kill(relay.pid, 0), 0);
        EXPECT_EQ(program(), before);
        const std::string log = read_log(relay.log);
        EXPECT_NE(log.find("relay: refused nobody(65534): replacing the relay"), std::string::npos) << log;
        EXPECT_EQ(log.find("replacing the relay: "), std::string::npos) << log;
        EXPECT_EQ(run_cmd(relay, {"echo", "served on"}).out, "served on\n");
        EXPECT_EQ(stop_relay(relay), 0);
    }
}

TEST(RelayFound, WhatANewRelayDoesFirstFollowsTheNotesOfTheOneThatDied)
{
    using relay::Found;
    struct Case {
        uint64_t written, whole, idle_at, sequence;
        Found found;
        const char *why;
    };
    const std::vector<Case> cases = {
        {120, 120, 120, 8, Found::idle, "at its prompt, all taken"},
        {120, 120, relay::kBusy, 8, Found::busy, "bytes written since its last prompt"},
        {120, 120, 100, 8, Found::busy, "idle once, then written to"},
        {120, 100, relay::kBusy, 8, Found::cut_in_line, "part of a line written"},
        {120, 120, 120, 9, Found::cut_in_line, "a write in flight"},
        {0, 0, relay::kBusy, 0, Found::busy, "before its first prompt"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(relay::found_console(c.written, c.whole, c.idle_at, c.sequence), c.found) << c.why;
}

struct RelayDied : RelayReplaced {
    // The console's pid, as the log says it started.
    static pid_t console_pid(const std::string &log)
    {
        const size_t at = log.find(", pid ");
        return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(log.substr(at + 6)));
    }
};

TEST_F(RelayDied, TheSameConsoleServesTheNextCommandAndWhatItPrintedMeanwhileIsLogged)
{
    // {what the console does when the relay is killed: running a command, or waiting at its prompt}
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "killed while a command runs" : "killed at rest");
        const std::string dir = make_temp_dir();
        ServiceManager manager(dir);
        relay = start_relay({}, manager.environment(), dir);
        ASSERT_TRUE(manager.wait_for("READY=1")) << read_file(relay.err);
        EXPECT_EQ(manager.stored_names(), "metrics listener console-in console-out console-page console-pid ");
        const pid_t console = console_pid(read_file(relay.log));
        ASSERT_GT(console, 0);
        int one_shot = connect_to(relay.socket);
        if (running) {
            send_frame(one_shot, relay::kCommand, "sleep 300 printed while no relay ran");
            ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("sleep 300") != std::string::npos; }));
        } else {
            send_frame(one_shot, relay::kCommand, "echo before");
            EXPECT_EQ(read_response(one_shot), "before\n");
        }
        kill(relay.pid, SIGKILL);
        wait_relay(relay);
        // The one-shot finds its connection ended without a word; the console lives on.
        Frame ended;
        read_response(one_shot, &ended);
        EXPECT_EQ(ended.type, 0);
        close(one_shot);
        EXPECT_EQ(kill(console, 0), 0) << "the console died with its relay";
        // The command ends, and prints, while no relay runs.
        usleep(400000);

        relay = start_relay({}, manager.environment(), dir, -1, Programs{}, manager.kept());
        ConsoleRun next = run_cmd(relay, {"echo", "next"});
        EXPECT_EQ(next.exit_status, 0) << next.err;
        EXPECT_EQ(next.out, "next\n");
        EXPECT_EQ(kill(console, 0), 0);
        const std::string log = read_log(relay.log);
        EXPECT_EQ(count_of(log, "relay: start: the console"), 1u) << log;
        EXPECT_EQ(count_of(log, "create_switch=0"), 1u) << "the switch was brought up again:\n" << log;
        EXPECT_NE(
            log.find("relay: found the console again after the relay before had gone: pid " + std::to_string(console)),
            std::string::npos)
            << log;
        // An empty line asked a busy console for its prompt; one at rest was asked nothing. The audit trail says
        // so as the relay's own, never as a command someone ran.
        EXPECT_EQ(count_of(log, "relay: the relay before left the console inside a command: an empty line asks it "
                                "for its prompt\n"),
                  running ? 1u : 0u)
            << log;
        EXPECT_EQ(read_file(relay.log).find(std::to_string(relay::kRelayBefore)), std::string::npos) << log;
        EXPECT_EQ(log.find("[relay-before"), std::string::npos) << log;
        if (running) {
            EXPECT_NE(log.find("printed while no relay ran\n"), std::string::npos) << log;
        }
        // Stopped, the relay ends the console it found, as the one that started it would have.
        EXPECT_EQ(stop_relay(relay), 0) << read_file(relay.err);
        EXPECT_TRUE(wait_until([&] { return kill(console, 0) != 0; }));
        // Only the counters are kept, for a relay the service manager starts again.
        EXPECT_EQ(manager.stored_names(), "metrics ");
        std::filesystem::remove_all(dir);
        relay = Relay();
    }
}

TEST_F(RelayDied, WhatItHeldBackAsThePossibleStartOfAPromptReachesTheNextRelay)
{
    // A console that prints a line's start and waits, then the start of its prompt, says so, and prints the rest
    // once told to: the relay has read "BCM" and holds it back, as it may begin a prompt, when it is killed.
    const std::string dir = make_temp_dir();
    const std::string console = dir + "/slow-prompt-console";
    std::ofstream(console)
        << "#!/bin/bash\n"
           "printf 'no newline yet'; while [ ! -e '" +
               dir +
               "/logged' ]; do sleep 0.01; done\n"
               "printf '\\nBCM'; : > '" +
               dir +
               "/printed'\n"
               "while [ ! -e '" +
               dir +
               "/go' ]; do sleep 0.01; done\n"
               "printf '.0> %s0,0,0;' \"$SWITCH_CONSOLE_PROMPT_MARK\"\n"
               "n=0 taken=0\n"
               "while IFS= read -r line; do\n"
               "  n=$((n + 1)) taken=$((taken + ${#line} + 1))\n"
               "  printf 'ran %s\\nBCM.0> %s%d,0,%d,0;' \"$line\" \"$SWITCH_CONSOLE_PROMPT_MARK\" $n $taken\n"
               "done\n";
    chmod(console.c_str(), 0755);
    ServiceManager manager(dir);
    relay = start_relay({"--console", console}, manager.environment(), dir);
    // What came without its newline is in the log while the console is quiet, not held for the rest of the line.
    ASSERT_TRUE(wait_until([&] { return read_file(relay.log).find(" part no newline yet\n") != std::string::npos; }))
        << read_log(relay.log);
    std::ofstream(dir + "/logged").close();
    ASSERT_TRUE(
        wait_until([&] { return std::filesystem::exists(dir + "/printed") && manager.kept("console-out") >= 0; }));
    // Read by the relay: the pipe holds nothing more.
    ASSERT_TRUE(wait_until([&] {
        int queued = -1;
        return ioctl(manager.kept("console-out"), FIONREAD, &queued) == 0 && queued == 0;
    }));
    kill(relay.pid, SIGKILL);
    wait_relay(relay);
    std::ofstream(dir + "/go").close();
    relay = start_relay({"--console", console}, manager.environment(), dir, -1, Programs{}, manager.kept());
    ConsoleRun next = run_cmd(relay, {"-t", "10", "echo", "after"});
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_EQ(next.out, "ran echo after\n");
    // The prompt was whole for the relay that found the console: its start came first, and no mark reached the log.
    const std::string log = read_log(relay.log);
    EXPECT_EQ(count_of(log, ".0> "), count_of(log, "BCM.0> ")) << log;
    EXPECT_EQ(count_of(log, "0,0,0;"), 0u) << log;
    EXPECT_EQ(stop_relay(relay), 0);
    std::filesystem::remove_all(dir);
    relay = Relay();
}

TEST_F(RelayDied, ALineCutByItsDeathLeavesNoMarkInWhatTheConsolePrints)
{
    const std::string dir = make_temp_dir();
    ServiceManager manager(dir);
    relay = start_relay({}, manager.environment(), dir);
    ASSERT_TRUE(manager.wait_for("READY=1")) << read_file(relay.err);
    EXPECT_EQ(run_cmd(relay, {"echo", "before"}).out, "before\n");
    kill(relay.pid, SIGKILL);
    wait_relay(relay);
    // As the relay that died would have left it inside a write: the sequence odd, the bytes in the pipe, the total
    // without them.
    void *page =
        mmap(nullptr, relay::kInputCountSize, PROT_READ | PROT_WRITE, MAP_SHARED, manager.kept("console-page"), 0);
    ASSERT_NE(page, MAP_FAILED);
    auto *count = static_cast<relay::InputCount *>(page);
    const std::string mark =
        reinterpret_cast<relay::RelayNotes *>(static_cast<char *>(page) + relay::kRelayNotesAt)->mark;
    ASSERT_FALSE(mark.empty());
    relay::begin_write(count);
    // Named as a writer that lives, the console waits for the write to end until the next relay ends it.
    relay::set_writer(count, static_cast<uint64_t>(getpid()));
    const std::string cut = "echo cut short\n";
    ASSERT_EQ(write(manager.kept("console-in"), cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
    // The next relay takes no more commands; the console runs the line and prompts.
    relay = start_relay({}, manager.environment(), dir, -1, Programs{}, manager.kept());
    EXPECT_TRUE(wait_until([&] {
        const std::string log = read_file(relay.log);
        const size_t ran = log.find(" out cut short\n");
        return ran != std::string::npos && log.find(" part BCM.0> \n", ran) != std::string::npos;
    })) << read_file(relay.log);
    EXPECT_EQ(stop_relay(relay), 0) << read_file(relay.err);
    EXPECT_EQ(read_file(relay.log).find(mark), std::string::npos) << read_file(relay.log);
    munmap(page, relay::kInputCountSize);
    std::filesystem::remove_all(dir);
    relay = Relay();
}

TEST_F(RelayDied, AOneShotWhoseRelayDiedSaysItsOutputIsInTheLog)
{
    const std::string dir = make_temp_dir();
    ServiceManager manager(dir);
    relay = start_relay({}, manager.environment(), dir);
    ASSERT_TRUE(manager.wait_for("READY=1")) << read_file(relay.err);
    int status = 0;
    {
        RunningCmd one_shot(dir, {"-s", relay.socket, "sleep", "300", "the answer"});
        ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("sleep 300") != std::string::npos; }));
        kill(relay.pid, SIGKILL);
        wait_relay(relay);
        ASSERT_TRUE(one_shot.ended(-1, &status));
        EXPECT_NE(
            read_file(one_shot.err)
                .find("the relay went or died, or dropped this client without its reason reaching it): the line may "
                      "have run, and its output is in "
                      "the relay's log"),
            std::string::npos)
            << read_file(one_shot.err);
        // One who cannot read the log is told where else the output is.
        EXPECT_NE(read_file(one_shot.err).find("in what a watcher is shown first (switch-console-cmd -w -n 100)"),
                  std::string::npos)
            << read_file(one_shot.err);
    }
    EXPECT_EQ(exit_code(status), 3);
    relay = start_relay({}, manager.environment(), dir, -1, Programs{}, manager.kept());
    EXPECT_EQ(run_cmd(relay, {"echo", "next"}).out, "next\n");
    EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("the answer\n") != std::string::npos; }));
    stop_relay(relay);
    std::filesystem::remove_all(dir);
    relay = Relay();
}

// A relay that goes lets go of the connections it had not accepted yet (a restart's stopping relay does): the one-shot
// whose line waited in the socket's queue is told the line never ran, not that it may have. A relay tells every
// connection its protocol as it accepts it, before it reads a line: here a socket that no relay serves stands in for
// one that goes, holding the connection until the test lets it go.
TEST_F(RelayDied, AOneShotWhoseConnectionNoRelayTookIsToldItsLineNeverRan)
{
    const struct {
        const char *what;
        bool script;
        int exit; // the one-shot told its line never ran; the script finds no relay for its first line
        const char *status;
        const char *said;
    } cases[] = {
        {"a one-shot", false, 3, "not-run", "the relay closed the connection before it took it"},
        {"a script", true, 2, "no-relay", "no relay at "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = make_temp_dir(), path = dir + "/shell.sock", script = dir + "/script";
        std::ofstream(script) << "echo never\necho nor-this\n";
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = unix_address(path);
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 8), 0);
        int status = 0;
        {
            RunningCmd client(dir,
                              c.script ? std::vector<std::string>{"-s", path, "--json", "-t", "20"}
                                       : std::vector<std::string>{"-s", path, "--json", "-t", "20", "echo", "never"},
                              c.script ? script : "/dev/null");
            // Queued: the listener is readable once a connection waits to be accepted.
            pollfd queued{listener, POLLIN, 0};
            ASSERT_EQ(poll(&queued, 1, 20000), 1);
            close(listener);
            ASSERT_TRUE(client.ended(-1, &status));
            EXPECT_EQ(exit_code(status), c.exit) << read_file(client.err);
            const std::string out = read_file(client.out);
            EXPECT_NE(out.find(std::string("\"status\":\"") + c.status + "\""), std::string::npos) << out;
            EXPECT_NE(out.find(c.said), std::string::npos) << out;
        }
        remove_tree(dir);
    }
}

// A script's lines sent ahead may be in the console when its relay dies: the client says they may have run, and the
// relay that follows withdraws those the console has not begun, so that they never run unseen.
TEST_F(RelayDied, AScriptWhoseRelayDiedSaysWhichLinesMayHaveRunAndTheNextRelayRunsNoneOfThem)
{
    const std::string dir = make_temp_dir();
    ServiceManager manager(dir);
    relay = start_relay({}, manager.environment(), dir);
    ASSERT_TRUE(manager.wait_for("READY=1")) << read_file(relay.err);
    const std::string script = dir + "/script";
    std::ofstream(script) << "echo first\nsleep 4000 slow\necho ahead-1\necho ahead-2\n";
    int status = 0;
    {
        RunningCmd run(dir, {"-s", relay.socket, "--json"}, script);
        // The line after the slow one is written while it runs, and the first line has ended for the client: its
        // object is out. (Its output alone is not its end, which the relay sends once it has the prompt, and the log
        // is written before the clients are sent to: a relay killed between the two has the rest only in the log.)
        ASSERT_TRUE(wait_until([&] {
            return read_log(relay.log).find("] echo ahead-1\n") != std::string::npos &&
                   read_file(run.out).find("\"index\":0,") != std::string::npos;
        })) << read_log(relay.log);
        kill(relay.pid, SIGKILL);
        wait_relay(relay);
        ASSERT_TRUE(run.ended(-1, &status));
        const std::vector<std::string> objects = split_lines(read_file(run.out));
        ASSERT_GE(objects.size(), 1u);
        EXPECT_NE(objects[0].find("\"status\":\"ok\",\"rc\":0,\"failed\":false,\"stdout\":\"first\\n\""),
                  std::string::npos)
            << objects[0];
        EXPECT_NE(read_file(run.err).find("line 2 did not finish: the relay ended the connection; lines 3-4 were sent "
                                          "ahead and may have run\n"),
                  std::string::npos)
            << read_file(run.err);
    }
    EXPECT_EQ(exit_code(status), 3);
    relay = start_relay({}, manager.environment(), dir, -1, Programs{}, manager.kept());
    // Found while the slow line still runs (asked for its prompt by an empty line), the lines after it are
    // withdrawn: once it has printed, the next command runs, and they never do.
    EXPECT_EQ(run_cmd(relay, {"echo", "next"}).out, "next\n");
    const std::string log = read_log(relay.log);
    ASSERT_NE(log.find("relay: the relay before left the console inside a command"), std::string::npos)
        << "found after the slow line ended:\n"
        << log;
    const std::string raw = read_file(relay.log);
    EXPECT_NE(raw.find(" out slow\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find(" out ahead-1\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find(" out ahead-2\n"), std::string::npos) << raw;
    stop_relay(relay);
    std::filesystem::remove_all(dir);
    relay = Relay();
}

TEST_F(RelayDied, AWatcherFollowsTheServiceAndSaysWhetherTheSwitchWasBroughtUpAgain)
{
    const std::string dir = make_temp_dir();
    ServiceManager manager(dir);
    relay = start_relay({}, manager.environment(), dir);
    ASSERT_TRUE(manager.wait_for("READY=1")) << read_file(relay.err);
    RunningCmd watcher(dir, {"-s", relay.socket, "-w"});
    ASSERT_TRUE(wait_until([&] { return read_file(relay.log).find(" watch ") != std::string::npos; }));
    EXPECT_EQ(run_cmd(relay, {"echo", "first"}).out, "first\n");

    // {how the relay goes, what the watcher says once it is back}
    const std::vector<std::pair<int, std::string>> cases = {
        {SIGKILL, "the service started again; the switch was not brought up again (the same console, pid "},
        {SIGTERM, "the service started again; the switch was brought up again (a new console, pid "},
    };
    int round = 0;
    for (const auto &[signal_number, said] : cases) {
        SCOPED_TRACE(signal_number);
        const size_t before = count_of(read_file(watcher.err), said);
        kill(relay.pid, signal_number);
        wait_relay(relay);
        // As the service manager does: the descriptors it kept, if the relay left them, to the relay it starts.
        relay = start_relay({}, manager.environment(), dir, -1, Programs{}, manager.kept());
        ASSERT_TRUE(wait_until([&] { return count_of(read_file(watcher.err), said) == before + 1; }))
            << read_file(watcher.err);
        const std::string token = "after-" + std::to_string(++round);
        EXPECT_EQ(run_cmd(relay, {"echo", token}).out, token + "\n");
        EXPECT_TRUE(wait_until([&] {
            return read_file(watcher.out).find(token + "\n" + kPrompt) != std::string::npos;
        })) << read_file(watcher.out);
    }
    EXPECT_EQ(kill(watcher.pid(), 0), 0) << "the watcher ended";
    stop_relay(relay);
    std::filesystem::remove_all(dir);
    relay = Relay();
}

} // namespace
