// SPDX-License-Identifier: Apache-2.0
// Tests of stopping a runaway command without taking the switch down: who may interrupt what, a library that
// catches SIGINT (at once, or from a thread later) and one that does not, and lines whose timeout runs out.
#include "relay/interrupts.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "relay_run.h"

namespace {

// Calls decide_interrupt directly, with no relay or console started. Each row gives the asker,
// whether a command runs and whether the library catches SIGINT, and expects a step and the reason
// told with it.
TEST(Interrupts, WhoMayInterruptWhatAndWhenTheLibraryCanTakeIt)
{
    // One command serves all rows that have one running. Its start at 1000 and the 42200 passed
    // below as the present give the 41200 expected in the payload.
    relay::Running running;
    running.text = "sleep 600000";
    running.user = "alice";
    running.uid = 1000;
    running.started_ms = 1000;
    struct Case {
        const char *who;
        // In order: the asker's connection, its uid, whether it asks for its own command, a flag
        // set here just in the rows of uid 0, and the group that a refusal names.
        relay::InterruptAsk ask;
        bool running, catches;
        relay::InterruptStep step;
        std::string why; // in what the asker is told
    };
    // Without the asking for its own, the uid decides: 1000 matches the command's, 1001 does not.
    // With it, the connection decides: uid 1001 on connection 7 may send, while uid 1000 on
    // connection 8 gets nothing, although the command is that user's. The last row shows that even
    // root is refused when the library has no handler.
    const std::vector<Case> cases = {
        {"its owner", {7, 1000, false, false, ""}, true, true, relay::InterruptStep::send, ""},
        {"its owner, own connection", {7, 1000, true, false, ""}, true, true, relay::InterruptStep::send, ""},
        {"root", {8, 0, false, true, ""}, true, true, relay::InterruptStep::send, ""},
        {"another user",
         {8, 1001, false, false, "switchadm"},
         true,
         true,
         relay::InterruptStep::refuse,
         "interrupting another user's command needs root or group switchadm"},
        {"a session that took over another user's command, asking for its own",
         {7, 1001, true, false, "switchadm"},
         true,
         true,
         relay::InterruptStep::send,
         ""},
        {"another connection of the owner's, asking for its own",
         {8, 1000, true, false, ""},
         true,
         true,
         relay::InterruptStep::nothing,
         "the command running is not this one's"},
        {"nothing running",
         {7, 1000, false, false, ""},
         false,
         true,
         relay::InterruptStep::nothing,
         "no command is running"},
        {"a library without a handler",
         {8, 0, false, true, ""},
         true,
         false,
         relay::InterruptStep::refuse,
         "the library has no handler for SIGINT: interrupting would end the console and bring the switch up again"},
    };
    for (const Case &c : cases) {
        // A null pointer stands for no command running. The 7 is the connection whose command
        // runs, which the first number of each ask is compared with.
        relay::InterruptTold told;
        EXPECT_EQ(relay::decide_interrupt(c.ask, c.running ? &running : nullptr, 7, c.catches, 42200, &told), c.step)
            << c.who;
        // An empty reason is found in any text, so the rows that expect a send check nothing here.
        EXPECT_NE(told.why.find(c.why), std::string::npos) << c.who << ": " << told.why;
        // The payload is compared where a command runs and the step is send or refuse: the result,
        // the line, its user, the uid, the milliseconds it has run (42200 - 1000 = 41200) and the
        // reason, parted by tabs.
        if (c.running && c.step != relay::InterruptStep::nothing) {
            EXPECT_EQ(told.payload(), std::string(c.step == relay::InterruptStep::send ? "interrupted" : "refused") +
                                          "\tsleep 600000\talice\t1000\t41200\t" + told.why)
                << c.who;
        }
    }
}

struct RelayInterrupt : RelayTest {
    // Waits until the relay's log shows the command begun.
    void wait_begun(const std::string &command)
    {
        // The bracket before and the newline after make this match the whole line as logged, not a
        // longer command that starts alike. A wait that fails returns from this helper alone; the
        // calling test goes on.
        ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("] " + command + "\n") != std::string::npos; }));
        // Leaves a tenth of a second between the line in the log and what the caller does next.
        usleep(100000);
    }
};

// One client holds the console with a sleep and a second waits behind it. The interrupt must end
// the first with a failure and let the second be answered by the same console, which the log shows
// by a single start and a single switch creation.
TEST_F(RelayInterrupt, ALibraryThatCatchesSigintStopsTheCommandAndTheNextIsAnsweredAtOnce)
{
    // {the emulator's handler: at initialise, or installed by a thread of the library's after the console started}
    std::string why;
    // The reason is not used here: where late handlers cannot be told from none, just that round
    // is left out and the other still runs.
    const bool late_seen = signal_dispositions_are_the_librarys(&why);
    for (const std::string handler : {"", "late:500"}) {
        SCOPED_TRACE(handler);
        // A handler installed late is told from none only where SigCgt is the library's.
        if (!handler.empty() && !late_seen)
            continue;
        // For the empty handler the variable is not set at all, rather than set to an empty value.
        relay = start_relay({}, handler.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{"SAI_EMULATOR_SIGINT=" + handler});
        ConsoleRun runaway, waiting;
        // run_cmd returns when its client has ended, so a client that must stay busy while others
        // ask needs a thread of its own.
        std::thread running([&] { runaway = run_cmd(relay, {"sleep", "600000", "never"}); });
        // The second client starts after this, so that the sleep is surely the command running and
        // the echo the one that waits.
        wait_begun("sleep 600000 never");
        std::thread behind([&] { waiting = run_cmd(relay, {"echo", "behind"}); });
        if (!handler.empty()) {
            // Before the library has its handler, the relay refuses: the console would die of it.
            ConsoleRun early = run_cmd(relay, {"--interrupt"});
            EXPECT_EQ(early.exit_status, 2);
            EXPECT_NE(early.err.find("the library has no handler for SIGINT"), std::string::npos) << early.err;
            // usleep counts microseconds, so this is 0.6 s, enough for the handler of late:500 to
            // be in place before the next interrupt.
            usleep(600000);
        }
        ConsoleRun stop = run_cmd(relay, {"--interrupt"});
        // Both threads write the results read below, so they are joined first.
        running.join();
        behind.join();
        EXPECT_EQ(stop.exit_status, 0) << stop.err;
        // own_who() has the form name(uid), as the log writes it. The client's message puts the
        // uid elsewhere, so the name is cut off before the bracket.
        EXPECT_NE(stop.out.find("interrupted \"sleep 600000 never\" of " + own_who().substr(0, own_who().find('(')) +
                                " (uid " + std::to_string(geteuid()) + "), after "),
                  std::string::npos)
            << stop.out;
        // A sleep that ends by itself prints its last words, here "never"; their absence shows
        // that it was cut short.
        EXPECT_EQ(runaway.out, "sleep: interrupted\n");
        EXPECT_EQ(runaway.exit_status, 4) << "the shell returned its failure";
        EXPECT_EQ(waiting.out, "behind\n");
        const std::string log = read_log(relay.log);
        // Counted over the whole log: a console that died of the signal and was started again
        // would make it two.
        EXPECT_EQ(count_of(log, "relay: start: the console"), 1u);
        EXPECT_EQ(count_of(log, "create_switch=0"), 1u) << log;
        EXPECT_NE(log.find("relay: interrupt by " + own_who()), std::string::npos) << log;
        EXPECT_NE(log.find("\" of " + own_who() + ": it ended"), std::string::npos) << log;
        EXPECT_EQ(stop_relay(relay), 0);
        std::filesystem::remove_all(relay.dir);
        // The next round starts a relay of its own, so nothing of the one just stopped and removed
        // is kept.
        relay = Relay();
    }
}

// The flood numbers its lines from 0 and, when interrupted, says how many it printed. The test
// rebuilds the whole output from that count and compares it with what the client received.
TEST_F(RelayInterrupt, ALibraryLeftPrintingWithoutEndIsStoppedAndEveryLineReachesItsClient)
{
    relay = start_relay();
    ConsoleRun flood;
    // The flood would not end by itself; the 60 s timeout bounds the client should the interrupt
    // fail.
    std::thread printing([&] { flood = run_cmd(relay, {"-t", "60", "flood", "0"}); });
    ASSERT_TRUE(wait_until([&] { return read_file(relay.log).find(" out flood 20000\n") != std::string::npos; }));
    ConsoleRun stop = run_cmd(relay, {"--interrupt"});
    printing.join();
    EXPECT_EQ(stop.exit_status, 0) << stop.err;
    // Every line in order, as fast as it came, then the library's word that it stopped.
    const size_t last = flood.out.rfind("flood: interrupted after ");
    // Asserted, not just expected, because the position is used as an offset from here on.
    ASSERT_NE(last, std::string::npos) << flood.out.substr(flood.out.size() - std::min<size_t>(200, flood.out.size()));
    // atoll stops at the first character that is no digit, so it reads the count and leaves "
    // lines" alone.
    const long long lines = std::atoll(flood.out.c_str() + last + std::strlen("flood: interrupted after "));
    EXPECT_GT(lines, 20000);
    std::string expected;
    for (long long n = 0; n < lines; ++n)
        expected += "flood " + std::to_string(n) + "\n";
    // Finds the first byte that differs. Reaching the end of the expected text means that no line
    // was lost, changed or out of order; a lost line stops the count early. Comparing by hand lets
    // a failure print 120 bytes around the spot instead of the whole flood.
    size_t differs = 0;
    while (differs < std::min(last, expected.size()) && flood.out[differs] == expected[differs])
        ++differs;
    EXPECT_EQ(differs, expected.size()) << "the lines before the interrupt differ from: "
                                        << flood.out.substr(differs > 40 ? differs - 40 : 0, 120) << "\n"
                                        << flood.err;
    // Taken to the end of the output, so nothing may follow the library's last word.
    EXPECT_EQ(flood.out.substr(last), "flood: interrupted after " + std::to_string(lines) + " lines\n");
    EXPECT_EQ(flood.exit_status, 4) << "the shell returned its failure";
    EXPECT_EQ(stop_relay(relay), 0);
}

TEST_F(RelayInterrupt, ALibraryWithoutAHandlerIsNeverSignalled)
{
    std::string why;
    // Here everything rests on telling that no handler is there, so the whole test is skipped
    // where that cannot be seen.
    if (!signal_dispositions_are_the_librarys(&why))
        GTEST_SKIP() << why;
    relay = start_relay({}, {"SAI_EMULATOR_SIGINT=none"});
    ConsoleRun runaway;
    // Short enough to end by itself, since the interrupt is to be refused and the thread must
    // still be joined.
    std::thread running([&] { runaway = run_cmd(relay, {"sleep", "700", "slept all the same"}); });
    wait_begun("sleep 700 slept all the same");
    ConsoleRun refused = run_cmd(relay, {"--json", "--interrupt"});
    running.join();
    EXPECT_EQ(refused.exit_status, 2);
    // With --json the refusal is an object on standard output; without it, as in the first test,
    // the words are on standard error.
    EXPECT_NE(refused.out.find("\"result\":\"refused\""), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("interrupting would end the console and bring the switch up again"), std::string::npos);
    // The last words and status 0 show that the refused interrupt did not touch the command. The
    // echo and the single start after it show the same of the console.
    EXPECT_EQ(runaway.out, "slept all the same\n");
    EXPECT_EQ(runaway.exit_status, 0);
    EXPECT_EQ(run_cmd(relay, {"echo", "alive"}).out, "alive\n");
    EXPECT_EQ(count_of(read_log(relay.log), "relay: start: the console"), 1u);
    EXPECT_NE(read_log(relay.log).find(" refused: "), std::string::npos);
    EXPECT_EQ(stop_relay(relay), 0);
}

// A library that catches SIGINT and goes on: the asker is not told that the command stopped, nor given success.
TEST_F(RelayInterrupt, ACommandStillRunningAfterTheGraceIsATimeoutForTheAsker)
{
    // The handler exists, so the interrupt is sent and not refused, but the command does not end
    // by it.
    relay = start_relay({}, {"SAI_EMULATOR_SIGINT=ignored"});
    ConsoleRun slow;
    // Must outlast two interrupts that each wait 3 s for a prompt: 6 s in all, out of 9.
    std::thread running([&] { slow = run_cmd(relay, {"sleep", "9000", "slept"}); });
    wait_begun("sleep 9000 slept");
    const ConsoleRun stop = run_cmd(relay, {"--interrupt"});
    EXPECT_EQ(stop.exit_status, 124) << stop.out << stop.err;
    EXPECT_NE(stop.out.find("SIGINT sent to \"sleep 9000 slept\" of "), std::string::npos) << stop.out;
    EXPECT_NE(stop.out.find("but it is still running 3 s after SIGINT: no prompt came in that time"), std::string::npos)
        << stop.out;
    // A success opens with this word and a quote, as in the first test, so it must not appear
    // beside the timeout.
    EXPECT_EQ(stop.out.find("interrupted \""), std::string::npos) << stop.out;
    // Asks again while the command still runs: the first attempt does not stop a second from being
    // sent and timed alike.
    const ConsoleRun again = run_cmd(relay, {"--json", "--interrupt"});
    EXPECT_EQ(again.exit_status, 124) << again.out << again.err;
    EXPECT_NE(again.out.find("\"result\":\"still-running\""), std::string::npos) << again.out;
    running.join();
    EXPECT_EQ(slow.out, "slept\n");
    EXPECT_EQ(stop_relay(relay), 0);
}

TEST_F(RelayInterrupt, ALineWhoseTimeoutRanOutBeforeItBeganNeverRuns)
{
    relay = start_relay();
    ConsoleRun holder;
    // Holds the console for 1.5 s. After the wait below some 1.4 s are left, well over the 0.3 s
    // that the late line is given, so its time runs out while it still waits.
    std::thread holding([&] { holder = run_cmd(relay, {"sleep", "1500", "held"}); });
    wait_begun("sleep 1500 held");
    ConsoleRun late = run_cmd(relay, {"-t", "0.3", "--json", "echo", "never"});
    holding.join();
    EXPECT_EQ(late.exit_status, 124);
    // The status goes into the object on standard output, the explanation to standard error, even
    // with --json.
    EXPECT_NE(late.out.find("\"status\":\"not-run\""), std::string::npos) << late.out;
    EXPECT_NE(late.err.find("not run: it waited for the console"), std::string::npos) << late.err;
    // The console is free for the next, and never ran the line taken back.
    EXPECT_EQ(run_cmd(relay, {"echo", "next"}).out, "next\n");
    // The same form that wait_begun looks for: it would be here had the line ever begun.
    const std::string log = read_log(relay.log);
    EXPECT_EQ(log.find("] echo never"), std::string::npos) << log;
    EXPECT_NE(log.find("relay: withdrawn " + own_who()), std::string::npos) << log;
    EXPECT_EQ(stop_relay(relay), 0);
}

TEST_F(RelayInterrupt, InterruptOnTimeoutLeavesTheConsoleFree)
{
    relay = start_relay();
    // The last argument is the client's standard input, here a script of two lines. The first is
    // answered in time; the second runs until the client's own timeout interrupts it.
    ConsoleRun script = run_cmd(relay, {"-t", "0.5", "--interrupt-on-timeout"}, "echo first\nsleep 600000 runaway\n");
    // The timeout's status, not the 4 that a client gets when somebody else interrupts its
    // command.
    EXPECT_EQ(script.exit_status, 124);
    EXPECT_EQ(script.out, "first\nsleep: interrupted\n");
    EXPECT_NE(script.err.find("the command was interrupted"), std::string::npos) << script.err;
    // Free at once: the next one-shot is answered well within its own timeout.
    ConsoleRun next = run_cmd(relay, {"-t", "2", "echo", "free"});
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_EQ(next.out, "free\n");
    EXPECT_EQ(stop_relay(relay), 0);
}

// Starts a relay per role and tries four things as the user nobody: running a command, listing,
// watching, and interrupting a command of root's.
TEST_F(RelayInterrupt, EachRoleMayDoWhatItAllowsAndIsToldWhatItLacks)
{
    Nobody nobody;
    std::string why;
    if (!nobody_can_run(&nobody, &why))
        GTEST_SKIP() << why;
    const std::string &dir = nobody.dir, &name = nobody.group;
    const Programs &programs = nobody.programs;
    struct Case {
        const char *role;
        std::vector<std::string> options; // of the relay; uid 65534 is in group 65534 alone
        int run, list, interrupt;         // exit statuses of a command, --who, and --interrupt of root's command
        bool watches;                     // -w is served (it goes on until its time runs out)
        std::string told;                 // in what a refused run or interrupt says
        std::string told_watcher = "";    // ... and a refused interrupt, where the run is refused too
    };
    // Three rows name nobody's group in a different option, and the last gives no option. Just the
    // admin group may interrupt root's command; the watch group may not even run its own.
    const std::vector<Case> cases = {
        {"watch group",
         {"--watch-group", name},
         2,
         0,
         2,
         true,
         "nobody (uid 65534) may watch and list but not run commands: that needs group root",
         // Group root's members interrupt only their own commands: the interrupt of another's is the admins'.
         "nobody (uid 65534) may watch and list but not interrupt another user's command: that needs root"},
        {"the group",
         {"--group", name},
         0,
         0,
         2,
         true,
         "interrupting another user's command needs root or group of --admin-group"},
        {"admin group", {"--admin-group", name}, 0, 0, 0, true, ""},
        {"outsider", {}, 2, 2, 2, false, "it is open to root and group root, and nobody (uid 65534) is not in it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.role);
        relay = start_relay(c.options, {}, dir);
        // A value below 0 means that the relay has not ended, so it took the options.
        ASSERT_LT(relay.ended, 0) << read_file(relay.err);
        const ConsoleRun run = as_nobody(relay, programs, {"echo", "from nobody"});
        EXPECT_EQ(run.exit_status, c.run) << run.err;
        if (c.run != 0) {
            EXPECT_NE(run.err.find(c.told), std::string::npos) << run.err;
        }
        EXPECT_EQ(as_nobody(relay, programs, {"--who"}).exit_status, c.list);
        // A watcher that is served goes on until the limit of 1 cuts it off, while a refused one
        // ends by itself before that.
        EXPECT_EQ(as_nobody(relay, programs, {"-w"}, 1).timed_out, c.watches);
        ConsoleRun root_runs;
        // Ends by itself after 2 s, so the join below returns also for the roles whose interrupt
        // is refused.
        std::thread running([&] { root_runs = run_cmd(relay, {"sleep", "2000", "root's"}); });
        wait_begun("sleep 2000 root's");
        const ConsoleRun stop = as_nobody(relay, programs, {"--interrupt"});
        running.join();
        EXPECT_EQ(stop.exit_status, c.interrupt) << stop.out << stop.err;
        // Checks what became of the command itself, besides the status that the asker got.
        EXPECT_EQ(root_runs.out, c.interrupt == 0 ? "sleep: interrupted\n" : "root's\n");
        // Where the run is refused too, told holds the words of that refusal, so the interrupt's
        // own are compared through told_watcher below.
        if (c.interrupt != 0 && c.run == 0) {
            EXPECT_NE(stop.err.find(c.told), std::string::npos) << stop.err;
        }
        if (!c.told_watcher.empty()) {
            EXPECT_NE(stop.err.find(c.told_watcher), std::string::npos) << stop.err;
        }
        // Each refusal is in the log, with the user's name and uid.
        if (c.run != 0 || c.interrupt != 0) {
            EXPECT_NE(read_log(relay.log).find("refused nobody(65534)"), std::string::npos);
        }
        EXPECT_EQ(stop_relay(relay), 0);
        relay = Relay();
    }
    // Removed after the loop, because the relays of all the roles were started in this one
    // directory.
    std::filesystem::remove_all(dir);
}

} // namespace
