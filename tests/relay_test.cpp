// SPDX-License-Identifier: Apache-2.0
// Black-box tests of switch-console-relay and switch-console-cmd on the emulated library: what clients receive, how
// the relay treats slow, dying and unwelcome clients, its life cycle and its log.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "relay_run.h"

namespace {

void remove_tree(const std::string &dir)
{
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << dir;
}

// The relay tests of this file, under the name their results have always had.
struct RelayFixture : RelayTest {};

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

TEST_F(RelayFixture, ClientKilledInTheMiddleOfACommand)
{
    relay = start_relay();
    int gone = connect_to(relay.socket);
    send_frame(gone, relay::kCommand, "sleep 300 left behind");
    close(gone);
    // The next client gets its own output, not what was left of the other's, whose line runs all the same (after
    // it, when the relay has seen the other go first: a connected client goes before one that went).
    ConsoleRun run = run_cmd(relay, {"echo", "next"});
    EXPECT_EQ(run.out, "next\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("left behind\nBCM.0> ") != std::string::npos; }))
        << read_file(relay.log);
}

TEST_F(RelayFixture, WatcherThatNeverReadsHoldsNothingUp)
{
    relay = start_relay({"--max-behind", "65536"});
    int watcher = connect_to(relay.socket);
    send_frame(watcher, relay::kWatch);
    // Some 2 MB of output while the watcher reads nothing: every command completes, and the watcher is dropped.
    std::string script;
    for (int i = 0; i < 2000; ++i)
        script += "echo " + std::to_string(i) + " " + std::string(1000, 'w') + "\n";
    ConsoleRun run = run_cmd(relay, {}, script);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(count_of(run.out, "\n"), 2000u);
    EXPECT_NE(read_log(relay.log).find("disconnected: more than 65536 bytes behind"), std::string::npos);
    // What the watcher finds when it reads at last: some output and commands, then the relay's word, then the end.
    Frame frame;
    do
        frame = read_frame(watcher);
    while (frame.type == relay::kOutput || frame.type == relay::kShown);
    EXPECT_TRUE(frame.type == relay::kMessage || frame.type == 0);
    close(watcher);
}

TEST_F(RelayFixture, TimeoutAndUnreachableRelayExitStatuses)
{
    relay = start_relay();
    ConsoleRun late = run_cmd(relay, {"-t", "0.3", "sleep", "1500", "late output"});
    EXPECT_EQ(late.exit_status, 124);
    EXPECT_NE(late.err.find("no prompt within 0.3 s"), std::string::npos) << late.err;
    // The relay and the console go on; the late output goes to the log.
    ConsoleRun after = run_cmd(relay, {"echo", "after"});
    EXPECT_EQ(after.out, "after\n");
    EXPECT_EQ(after.exit_status, 0);
    EXPECT_NE(read_log(relay.log).find("late output\n"), std::string::npos);

    // A timeout is not rounded to whole seconds.
    ConsoleRun fraction = run_cmd(relay, {"-t", "0.5", "sleep", "100", "done"});
    EXPECT_EQ(fraction.out, "done\n");
    EXPECT_EQ(fraction.exit_status, 0);

    // Two commands cannot hide in one command line.
    ConsoleRun two = run_cmd(relay, {"echo", "a\necho b"});
    EXPECT_EQ(two.exit_status, 1);
    EXPECT_EQ(two.out, "");

    Relay nowhere;
    nowhere.socket = relay.dir + "/no-such.sock";
    ConsoleRun unreachable = run_cmd(nowhere, {"echo", "x"});
    EXPECT_EQ(unreachable.exit_status, 2);
    EXPECT_NE(unreachable.err.find("no relay at " + nowhere.socket), std::string::npos) << unreachable.err;
    EXPECT_NE(unreachable.err.find("(is switch-console-relay running?)"), std::string::npos) << unreachable.err;
    // At the service's own socket, the service is named. (Only where no service runs: a command must not reach a
    // real switch.)
    struct stat st {};
    if (stat("/run/switch-console/shell.sock", &st) != 0) {
        ConsoleOptions options;
        options.program = SWITCH_CONSOLE_CMD_PATH;
        options.args = {"echo", "x"};
        ConsoleRun service = run_console(options);
        EXPECT_EQ(service.exit_status, 2);
        EXPECT_NE(service.err.find("(is switch-console.service running? systemctl status switch-console)"),
                  std::string::npos)
            << service.err;
    }
}

TEST_F(RelayFixture, TimeoutCountsToThePromptNotToTheLastOutput)
{
    // The library prints an event every fraction of a millisecond while the command sleeps: output keeps coming,
    // the prompt does not.
    relay = start_relay({}, {"SAI_EMULATOR_PRINTER=100000"});
    ConsoleRun run = run_cmd(relay, {"-t", "0.5", "sleep", "5000"});
    EXPECT_EQ(run.exit_status, 124);
    EXPECT_NE(run.err.find("no prompt within 0.5 s"), std::string::npos) << run.err;
}

// Runs the client as uid and gid 65534 (nobody, nogroup) and returns what it printed and its exit status.
ConsoleRun run_cmd_as_nobody(const Relay &relay, const Programs &programs)
{
    ConsoleOptions options;
    options.program = programs.cmd;
    options.args = {"-s", relay.socket, "echo", "from nobody"};
    options.run_as = 65534;
    return run_console(options, 60);
}

TEST_F(RelayFixture, PeersOutsideTheGroupAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a client as another uid";
    group *nogroup = getgrgid(65534);
    if (nogroup == nullptr)
        GTEST_SKIP() << "no group 65534 to admit a client by";
    relay = start_relay();
    std::string why;
    const Programs programs = programs_for(65534, relay.dir, &why);
    if (programs.cmd.empty())
        GTEST_SKIP() << why;
    struct stat st {};
    ASSERT_EQ(stat(relay.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // The socket's mode refuses first: the client says whose the socket is rather than that no relay runs.
    chmod(relay.dir.c_str(), 0755);
    ConsoleRun denied = run_cmd_as_nobody(relay, programs);
    EXPECT_EQ(denied.exit_status, 2);
    EXPECT_EQ(denied.err, "switch-console-cmd: permission denied for " + relay.socket +
                              ": it is open to root and group root, and uid 65534 is not in it: an administrator can "
                              "add you (usermod -aG root "
                              "USER), then log in again\n");
    // The socket file opened to everyone: the relay's own check refuses.
    chmod(relay.socket.c_str(), 0666);
    ConsoleRun refused = run_cmd_as_nobody(relay, programs);
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(refused.err, "switch-console-relay: uid 65534 is neither root nor in group root: refused\n");
    EXPECT_EQ(refused.out, "");
    stop_relay(relay);

    // In the group named, the same peer is served, and the log names its uid.
    Relay admitting = start_relay({"--group", nogroup->gr_name}, {}, relay.dir);
    relay = admitting;
    ASSERT_EQ(stat(relay.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 65534u);
    ConsoleRun served = run_cmd_as_nobody(relay, programs);
    EXPECT_EQ(served.exit_status, 0);
    EXPECT_EQ(served.out, "from nobody\n");
    EXPECT_NE(read_log(relay.log).find(" uid=65534] echo from nobody\n"), std::string::npos);
    // Root is served whatever the group.
    ConsoleRun root = run_cmd(relay, {"echo", "from root"});
    EXPECT_EQ(root.exit_status, 0);
    EXPECT_EQ(root.out, "from root\n");
}

TEST_F(RelayFixture, StaleSocketIsReplacedAndASecondRelayRefused)
{
    const std::string dir = make_temp_dir();
    // What a relay that crashed leaves: a socket file that nothing listens on.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = unix_address(dir + "/shell.sock");
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        close(fd);
    }
    relay = start_relay({}, {}, dir);
    EXPECT_EQ(run_cmd(relay, {"echo", "served"}).out, "served\n");

    Relay second = start_relay({}, {}, dir);
    EXPECT_EQ(wait_relay(second), 1);
    EXPECT_EQ(read_file(second.err),
              "switch-console-relay: another switch-console-relay is serving " + relay.socket + "\n");
    // The first one still serves.
    EXPECT_EQ(run_cmd(relay, {"echo", "still"}).out, "still\n");

    // Anything but a socket at the path is left alone, and the relay does not start.
    const std::string elsewhere = make_temp_dir();
    {
        std::ofstream(elsewhere + "/shell.sock") << "not a socket\n";
        Relay blocked = start_relay({}, {}, elsewhere);
        EXPECT_EQ(wait_relay(blocked), 1);
        EXPECT_EQ(read_file(blocked.err), "switch-console-relay: " + blocked.socket + " exists and is not a socket\n");
        EXPECT_EQ(read_file(blocked.socket), "not a socket\n");
    }

    // A relay that cannot keep its log does not start.
    Relay unlogged = start_relay({"--log", elsewhere + "/no-such-folder/console.log"}, {}, elsewhere);
    EXPECT_EQ(wait_relay(unlogged), 1);
    EXPECT_NE(read_file(unlogged.err).find("cannot open the log"), std::string::npos);
    remove_tree(elsewhere);
}

pid_t console_pid(const Relay &relay)
{
    std::string log = read_log(relay.log);
    size_t at = log.find("relay: start: the console ");
    at = at == std::string::npos ? at : log.find(", pid ", at);
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 6);
}

TEST_F(RelayFixture, ConsoleExitingEndsTheRelayWithItsStatus)
{
    struct Case {
        const char *name;
        bool kill_console; // else SIGTERM to the relay, which closes the console's input
        int exit_status;
        std::string message;
        int one_shot_status; // of a one-shot command running meanwhile
        std::string one_shot_out, one_shot_err;
    };
    const Case cases[] = {
        // The command running is the console's last: it ends, then the console does.
        {"SIGTERM to the relay", false, 0, "switch-console-relay: the console exited with status 0", 0, "finished\n",
         ""},
        // It is cut short, and says so.
        {"the console killed", true, 137, "switch-console-relay: the console was ended by signal 9", 3, "",
         "switch-console-relay: the console was ended by signal 9\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        relay = start_relay();
        int attached = connect_to(relay.socket);
        ASSERT_EQ(attach_session(attached).type, relay::kPrompt);
        ConsoleRun running;
        RunningCmd watcher(relay.dir, {"-s", relay.socket, "-w"});
        EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("relay: watch ") != std::string::npos; }));
        std::thread one_shot([&] { running = run_cmd(relay, {"sleep", "1000", "finished"}); });
        // No ASSERT while the thread runs: it is joined below whatever happens.
        EXPECT_TRUE(
            wait_until([&] { return read_log(relay.log).find("] sleep 1000 finished\n") != std::string::npos; }));
        if (c.kill_console) {
            // Never kill(-1): a pid not yet in the log fails the case instead.
            pid_t console = -1;
            EXPECT_TRUE(wait_until([&] { return (console = console_pid(relay)) > 0; }));
            if (console > 0)
                kill(console, SIGKILL);
        } else {
            kill(relay.pid, SIGTERM);
        }
        Frame last;
        read_response(attached, &last);
        EXPECT_EQ(last.type, relay::kMessage);
        EXPECT_EQ(last.payload, c.message);
        EXPECT_EQ(wait_relay(relay), c.exit_status);
        one_shot.join();
        EXPECT_EQ(running.exit_status, c.one_shot_status);
        EXPECT_EQ(running.out, c.one_shot_out);
        EXPECT_EQ(running.err, c.one_shot_err);
        // A watcher is told whenever the console ends, and waits for the service to come back.
        EXPECT_TRUE(wait_until([&] { return read_file(watcher.err) == c.message + "\n"; })) << read_file(watcher.err);
        EXPECT_EQ(kill(watcher.pid, 0), 0) << "the watcher did not wait for the service";
        EXPECT_NE(read_log(relay.log).find(c.message.substr(sizeof("switch-console-relay: ") - 1)), std::string::npos);
        close(attached);
        remove_tree(relay.dir);
        relay = Relay();
    }
}

TEST_F(RelayFixture, ConsoleThatCannotRunIsReportedAsThat)
{
    // A console that is not there ends as one whose libsai.so.1 the loader does not find: status 127. (The built
    // console finds the emulator by its runpath, whatever the environment.)
    const std::string dir = make_temp_dir();
    const std::string console = dir + "/no-such-console";
    relay = start_relay({"--console", console}, {}, dir);
    EXPECT_EQ(wait_relay(relay), 127);
    const std::string why = "the console could not be run (status 127): " + console +
                            " or a library it needs, such as libsai.so.1, was not found";
    EXPECT_NE(read_log(relay.log).find("relay: exit: " + why + "\n"), std::string::npos) << read_log(relay.log);
    EXPECT_NE(read_file(relay.err).find("switch-console-relay: " + why + "\n"), std::string::npos);
}

TEST_F(RelayFixture, SixtyFourMiBLinePassesWholeBothWays)
{
    relay = start_relay();
    const std::string long_word(64 << 20, 'x');
    ConsoleRun run = run_cmd(relay, {}, "echo " + long_word + "\n", 600);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(run.out == long_word + "\n") << run.out.size() << " bytes";
}

TEST_F(RelayFixture, LogHoldsEachCommandWithItsUidAndIsReopenedOnSighup)
{
    // A log that is already there is written on, not over.
    const std::string dir = make_temp_dir();
    std::ofstream(dir + "/console.log") << "an earlier relay's line\n";
    relay = start_relay({}, {}, dir);
    run_cmd(relay, {"echo", "first"});
    run_cmd(relay, {"echo", "bell\a"});
    run_cmd(relay, {"echo", "caf\xc3\xa9"});
    run_cmd(relay, {"echo", "a\tb"});
    run_cmd(relay, {"echo", "x\" forged=\"y"});
    // As logrotate does it: move the log away, then tell the relay.
    ASSERT_EQ(rename(relay.log.c_str(), (relay.log + ".1").c_str()), 0);
    kill(relay.pid, SIGHUP);
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("the log reopened") != std::string::npos; }));
    run_cmd(relay, {"echo", "second"});
    stop_relay(relay);

    const std::string old_log = read_log(relay.log + ".1"), new_log = read_log(relay.log);
    // The log the relay made on SIGHUP is readable by its group only.
    struct stat made {};
    ASSERT_EQ(stat(relay.log.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0640u);
    EXPECT_NE(old_log.find("Result: api query 0, create_switch=0\n"), std::string::npos);
    EXPECT_NE(old_log.find(" " + own_uid() + "] echo first\nfirst\nBCM.0> "), std::string::npos) << old_log;
    // A control byte in a command is shown, not written: no command can forge a line of the log.
    const std::string old_raw = read_file(relay.log + ".1");
    EXPECT_NE(old_raw.find(" \"echo bell\\x07\"\n"), std::string::npos) << old_raw;
    // A tab too is written escaped, in the command and in its output, so that every field of a line is
    // separated by spaces alone.
    EXPECT_NE(old_raw.find(" \"echo a\\x09b\"\n"), std::string::npos) << old_raw;
    EXPECT_NE(old_raw.find(" out a\\x09b\n"), std::string::npos) << old_raw;
    // A double quote in a command cannot end the command's quote early (its output, not quoted, keeps it).
    EXPECT_NE(old_raw.find(" \"echo x\\x22 forged=\\x22y\"\n"), std::string::npos) << old_raw;
    EXPECT_NE(old_raw.find(" out x\" forged=\"y\n"), std::string::npos) << old_raw;
    // Bytes above 0x7f are text, not control bytes.
    EXPECT_NE(old_raw.find(" \"echo caf\xc3\xa9\"\n"), std::string::npos) << old_raw;
    EXPECT_EQ(old_raw.rfind("an earlier relay's line\n", 0), 0u) << old_raw.substr(0, 200);
    EXPECT_EQ(new_log.find("first"), std::string::npos);
    EXPECT_NE(new_log.find(" " + own_uid() + "] echo second\nsecond\nBCM.0> "), std::string::npos) << new_log;
    EXPECT_NE(new_log.find("the console exited with status 0"), std::string::npos);
}

TEST_F(RelayFixture, ReadyIsToldWhenTheFirstPromptArrives)
{
    // {NOTIFY_SOCKET as systemd sets it: a path, or @ for the abstract namespace}
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
        const std::string dir = make_temp_dir();
        const std::string name = abstract ? "@switch-console-test-" + std::to_string(getpid()) : dir + "/notify";
        int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = unix_address(name);
        socklen_t size = sizeof(address);
        if (abstract) {
            address.sun_path[0] = '\0';
            size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        }
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), size), 0);
        timeval timeout{30, 0};
        setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

        relay = start_relay({}, {"NOTIFY_SOCKET=" + name}, dir);
        char message[256] = {};
        // First the descriptors the service manager is to keep for a relay started after this one dies.
        ssize_t n = 0;
        std::string stored;
        while ((n = recv(listener, message, sizeof(message) - 1, 0)) > 0 &&
               std::string(message, static_cast<size_t>(n)).rfind("FDSTORE=1\nFDNAME=", 0) == 0)
            stored += std::string(message + 17, static_cast<size_t>(n) - 17) + " ";
        EXPECT_EQ(stored, "listener console-in console-out console-page console-pid ");
        // By the time the service manager hears of it, the switch is up and the first prompt is in the log.
        const std::string log = read_log(relay.log);
        close(listener);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(message, static_cast<size_t>(n)), "READY=1");
        EXPECT_NE(log.find("Result: api query 0, create_switch=0\n"), std::string::npos);
        EXPECT_NE(log.find(kPrompt + "\nrelay: ready: the switch is up\n"), std::string::npos) << log;
        stop_relay(relay);
        remove_tree(relay.dir);
        relay = Relay();
    }
}

TEST_F(RelayFixture, AttachedSessionsAndWatchersSeeTheLibrarysOwnOutput)
{
    relay = start_relay({}, {"SAI_EMULATOR_PRINTER=20000"});
    int attached = connect_to(relay.socket);
    send_frame(attached, relay::kAttach);
    int watcher = connect_to(relay.socket);
    send_frame(watcher, relay::kWatch);
    // While no command runs, what the library prints reaches both.
    for (int fd : {attached, watcher}) {
        std::string seen;
        while (seen.find("sai emulator: link event") == std::string::npos) {
            Frame frame = read_frame(fd);
            ASSERT_NE(frame.type, 0);
            seen += frame.payload;
        }
    }
    // A command from the attached session is answered up to its prompt.
    send_frame(attached, relay::kCommand, "echo attached");
    Frame ended;
    std::string out = read_response(attached, &ended);
    while (ended.type == relay::kPrompt && out.find("attached\n") == std::string::npos)
        out = read_response(attached, &ended);
    EXPECT_NE(out.find("attached\n"), std::string::npos);
    EXPECT_EQ(ended.type, relay::kPrompt);
    close(attached);
    close(watcher);
}

TEST_F(RelayFixture, AWatcherDroppedWhileStoppedSaysWhyWhenItGoesOn)
{
    relay = start_relay({"--max-behind", "65536"});
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    RunningCmd watcher(relay.dir, {"-s", relay.socket, "-w"});
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("relay: watch ") != std::string::npos; }));
    // Once it shows a command, it has asked who the relay is, which it compares with who it finds when it is back.
    EXPECT_EQ(run_cmd(relay, {"echo", "watched"}).exit_status, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(watcher.out).find("watched\n") != std::string::npos; }));
    // Stopped, as a suspended laptop's is, while the console prints far more than the watcher may fall behind by.
    ASSERT_EQ(kill(watcher.pid, SIGSTOP), 0);
    std::string script;
    for (int i = 0; i < 600; ++i)
        script += "help\n";
    EXPECT_EQ(run_cmd(relay, {}, script).exit_status, 0);
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("relay: drop ") != std::string::npos; }));
    // Long enough that the relay gives up telling it why.
    sleep(11);
    ASSERT_EQ(kill(watcher.pid, SIGCONT), 0);
    EXPECT_TRUE(wait_until([&] { return read_file(watcher.err).find("watching again") != std::string::npos; }))
        << read_file(watcher.err);
    EXPECT_NE(read_file(watcher.err)
                  .find("the relay did not restart: it dropped this watcher, most likely for falling "
                        "behind"),
              std::string::npos)
        << read_file(watcher.err);
}

TEST_F(RelayFixture, ClientAttachedOrWatchingFromTheCommandLine)
{
    relay = start_relay();
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("relay: ready") != std::string::npos; }));
    RunningCmd watcher(relay.dir, {"-s", relay.socket, "-w"});
    EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("relay: watch " + own_who()) != std::string::npos; }));

    // Lines typed into an attached session; at the end of input it detaches once they are answered.
    ConsoleRun session = run_cmd(relay, {"-n", "0", "-i"}, "echo typed\nmac\n");
    EXPECT_EQ(session.out, kPrompt + "typed\n" + kPrompt + "Source MAC address 11:22:33:44:55:66\n" + kPrompt);
    EXPECT_EQ(session.exit_status, 0);
    // A last line without a newline is sent, and its answer waited for, at the end of input.
    ConsoleRun unfinished = run_cmd(relay, {"-n", "0", "-i"}, "sleep 200 last");
    EXPECT_EQ(unfinished.out, kPrompt + "last\n" + kPrompt);
    EXPECT_EQ(unfinished.exit_status, 0);

    EXPECT_EQ(stop_relay(relay), 0);
    // The watcher reads as a transcript: each command after its prompt, the first prompt the one the console waited
    // at when it came; told that the console exited, it waits for the service to come back.
    EXPECT_TRUE(wait_until([&] { return !read_file(watcher.err).empty(); }));
    EXPECT_EQ(read_file(watcher.out), kPrompt + "echo typed\ntyped\n" + kPrompt +
                                          "mac\nSource MAC address 11:22:33:44:55:66\n" + kPrompt +
                                          "sleep 200 last\nlast\n" + kPrompt);
    EXPECT_EQ(read_file(watcher.err), "switch-console-relay: the console exited with status 0\n");
    EXPECT_EQ(kill(watcher.pid, 0), 0) << "the watcher did not wait for the service";
    const std::string log = read_log(relay.log);
    EXPECT_NE(log.find("relay: watch " + own_who()), std::string::npos);
    EXPECT_EQ(count_of(log, "relay: attach " + own_who()), 2u);
    EXPECT_EQ(count_of(log, "relay: detach " + own_who()), 2u) << "the two sessions; the watcher went with the relay";
}

// The descriptors a process holds open, from /proc.
size_t open_descriptors(pid_t pid)
{
    size_t count = 0;
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return 0;
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

// The relay's descriptors once a client that just left is closed on its side too: the same count twice, 200 ms apart.
size_t settled_descriptors(pid_t pid)
{
    size_t count = open_descriptors(pid);
    for (int tries = 0; tries < 50; ++tries) {
        usleep(200000);
        size_t now = open_descriptors(pid);
        if (now == count)
            break;
        count = now;
    }
    return count;
}

TEST_F(RelayFixture, ClientsThatComeAndGoLeaveNothingBehind)
{
    relay = start_relay();
    EXPECT_EQ(run_cmd(relay, {"echo", "first"}).out, "first\n");
    const size_t before = settled_descriptors(relay.pid);
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(run_cmd(relay, {"echo", std::to_string(i)}).out, std::to_string(i) + "\n");
    // One that hangs up without a word, and one killed in the middle of its command.
    close(connect_to(relay.socket));
    int killed = connect_to(relay.socket);
    send_frame(killed, relay::kCommand, "sleep 100");
    close(killed);
    EXPECT_TRUE(wait_until([&] { return open_descriptors(relay.pid) == before; }))
        << open_descriptors(relay.pid) << " descriptors open, " << before << " before";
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

TEST_F(RelayFixture, WatcherSteadilyBehindByLessThanTheBoundStays)
{
    relay = start_relay({"--max-behind", "1048576"});
    int watcher = connect_to(relay.socket);
    send_frame(watcher, relay::kWatch);
    auto output_of = [](int lines, const std::string &tag) {
        std::string script;
        for (int i = 0; i < lines; ++i)
            script += "echo " + tag + std::string(450, 'w') + "\n";
        return script;
    };
    // Some 750 kB that the watcher does not read (each command shown, then its output), then 400 kB read, then 560 kB
    // more: it is never 1 MiB behind, although more than 1 MiB went its way since it last caught up.
    ASSERT_EQ(run_cmd(relay, {}, output_of(800, "a")).exit_status, 0);
    size_t seen = 0;
    std::string tail;
    while (seen < 400000) {
        Frame frame = read_frame(watcher);
        ASSERT_TRUE(frame.type == relay::kOutput || frame.type == relay::kShown) << frame.type << frame.payload;
        seen += frame.payload.size();
    }
    ASSERT_EQ(run_cmd(relay, {}, output_of(600, "b") + "echo the end\n").exit_status, 0);
    while (tail.find("the end\n") == std::string::npos) {
        Frame frame = read_frame(watcher);
        ASSERT_TRUE(frame.type == relay::kOutput || frame.type == relay::kShown) << frame.type << frame.payload;
        seen += frame.payload.size();
        tail = (tail + frame.payload)
                   .substr(tail.size() + frame.payload.size() > 64 ? tail.size() + frame.payload.size() - 64 : 0);
    }
    EXPECT_EQ(read_log(relay.log).find("disconnected"), std::string::npos);
    close(watcher);
}

} // namespace

namespace {

// The relay's CPU time so far, in seconds.
double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stoll(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The relay's resident memory now, in kB.
long resident_kib(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Reads frames up to the next prompt and returns the output and the relay's count of lines taken, if it came.
std::string read_until_prompt(int fd)
{
    std::string out;
    for (Frame frame = read_frame(fd); frame.type != relay::kPrompt; frame = read_frame(fd)) {
        if (frame.type == 0)
            return out + "<ended>";
        if (frame.type == relay::kOutput)
            out += frame.payload;
        else if (frame.type != relay::kTaken)
            out += "<" + std::string(1, frame.type) + ":" + frame.payload + ">";
    }
    return out;
}

} // namespace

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

TEST_F(RelayFixture, OutOfDescriptorsTheRelayWaitsWithoutSpinning)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers test whether memory can be read through a pipe of their own, which cannot be made when the
    // process is out of descriptors: they would report the relay's own objects as broken.
    GTEST_SKIP() << "a sanitizer needs descriptors of its own, which this test takes away";
#endif
    relay = start_relay();
    ASSERT_EQ(std::system(("prlimit --pid " + std::to_string(relay.pid) + " --nofile=40:40").c_str()), 0);
    // Watchers, which the relay keeps however short of descriptors it is.
    std::vector<int> held;
    for (int i = 0; i < 60; ++i) {
        held.push_back(connect_to(relay.socket));
        send_frame(held.back(), relay::kWatch);
    }
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("cannot accept") != std::string::npos; }));
    double before = cpu_seconds(relay.pid);
    usleep(2000000);
    double used = cpu_seconds(relay.pid) - before;
    EXPECT_LT(used, 0.2) << "seconds of CPU in 2 s while out of descriptors";
    const std::string log = read_log(relay.log);
    EXPECT_EQ(log.find("cannot accept"), log.rfind("cannot accept")) << "told once while it lasts";
    for (int fd : held)
        close(fd);
    ConsoleRun run = run_cmd(relay, {"-t", "10", "echo", "served again"});
    EXPECT_EQ(run.out, "served again\n") << run.err << read_file(relay.err) << read_log(relay.log);
    EXPECT_NE(read_log(relay.log).find("relay: accepting connections again"), std::string::npos);
}

TEST_F(RelayFixture, FloodingClientWaitsOnItsOwnSocket)
{
    // {whether the flooding client is the attached session whose own command runs}
    for (bool owner : {false, true}) {
        SCOPED_TRACE(owner ? "the owner floods behind its own command" : "another client floods");
        relay = start_relay();
        int busy = connect_to(relay.socket);
        if (owner) {
            ASSERT_EQ(attach_session(busy).type, relay::kPrompt);
        }
        send_frame(busy, relay::kCommand, "sleep 1500 done");
        ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("] sleep 1500") != std::string::npos; }));
        // Commands sent as fast as the socket takes them while the console is busy with the first.
        [[maybe_unused]] const long resident_before = resident_kib(relay.pid);
        int flood = owner ? busy : connect_to(relay.socket);
        fcntl(flood, F_SETFL, O_NONBLOCK);
        std::string frames;
        for (int i = 0; i < 20000; ++i)
            relay::append_frame(frames, relay::kCommand, "echo " + std::string(995, 'f'));
        size_t sent = 0;
        for (int idle = 0; idle < 50 && sent < frames.size(); ++idle) {
            ssize_t n = send(flood, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                idle = 0;
            } else {
                usleep(10000);
            }
        }
        EXPECT_LT(sent, 8u << 20) << "bytes the relay took of 20 MB while it could not run them";
        // A sanitizer's own memory grows with the relay's, several times over; the bytes taken say it there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(resident_kib(relay.pid) - resident_before, 10000) << "kB the relay grew by";
#endif
        if (!owner) {
            fcntl(busy, F_SETFL, 0);
            EXPECT_EQ(read_until_prompt(busy), "done\n");
            close(flood);
        }
        close(busy);
        stop_relay(relay, SIGKILL);
        remove_tree(relay.dir);
        relay = Relay{};
    }
}

TEST_F(RelayFixture, OutputWaitingForAllClientsIsBounded)
{
    relay = start_relay({"--max-pending", "4194304"});
    // Two watchers that never read, and a client that reads 6 MiB of answers.
    int watchers[2] = {connect_to(relay.socket), connect_to(relay.socket)};
    for (int fd : watchers)
        send_frame(fd, relay::kWatch);
    ASSERT_TRUE(wait_until([&] {
        const std::string log = read_log(relay.log);
        return log.find("relay: watch ") != log.rfind("relay: watch ");
    }));
    std::string script;
    for (int i = 0; i < 6; ++i)
        script += "echo " + std::string(1 << 20, 'p') + "\n";
    ConsoleRun run = run_cmd(relay, {}, script);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out.size(), 6u * ((1u << 20) + 1));
    const std::string log = read_log(relay.log);
    EXPECT_NE(log.find("disconnected: furthest behind when the output waiting for all clients passed 4194304 bytes"),
              std::string::npos);
    for (int fd : watchers)
        close(fd);
}

TEST_F(RelayFixture, LogThatCannotBeWrittenIsKeptAndToldOf)
{
    const std::string dir = make_temp_dir();
    const std::string log = dir + "/console.log";
    ASSERT_EQ(symlink("/dev/full", log.c_str()), 0);
    relay = start_relay({}, {}, dir);
    // The clients do not wait for the log.
    ConsoleRun run = run_cmd(relay, {"-t", "10", "echo", "while full"});
    EXPECT_EQ(run.out, "while full\n");
    std::string big;
    for (int i = 0; i < 9; ++i)
        big += "echo " + std::string(1 << 20, 'l') + "\n";
    EXPECT_EQ(run_cmd(relay, {}, big).exit_status, 0);
    EXPECT_NE(read_file(relay.err).find("switch-console-relay: cannot write the log " + log +
                                        ": No space left on device; keeping up to 8388608 bytes"),
              std::string::npos)
        << read_file(relay.err);
    // A real file in its place, and SIGHUP: what was kept is written, and the loss is told.
    unlink(log.c_str());
    kill(relay.pid, SIGHUP);
    ASSERT_TRUE(
        wait_until([&] { return read_log(log).find("relay: signal 1: the log reopened") != std::string::npos; }));
    const std::string written = read_log(log);
    EXPECT_NE(written.find(" " + own_uid() + "] echo while full\nwhile full\nBCM.0> "), std::string::npos);
    // The loss is counted in bytes: of the 18 MiB that nine commands of a MiB and their answers make, the 8 MiB
    // kept are written, about 10 MiB lost.
    std::smatch lost;
    ASSERT_TRUE(std::regex_search(written, lost,
                                  std::regex("relay: ([0-9]+) bytes of the log could not be written "
                                             "and are lost\n")))
        << written.size();
    EXPECT_GT(std::stoull(lost[1]), 9ull << 20);
    EXPECT_LT(std::stoull(lost[1]), 11ull << 20);
    EXPECT_NE(read_file(relay.err).find("the log " + log + " is written again"), std::string::npos);
}

TEST_F(RelayFixture, WhoIsConnectedAndWhatCameBefore)
{
    relay = start_relay();
    ASSERT_EQ(run_cmd(relay, {"echo", "before"}).out, "before\n");
    // A watcher that shows who sent each command, an attached session, and a one-shot that runs.
    RunningCmd watcher(relay.dir, {"-s", relay.socket, "-u", "-n", "2", "-w"});
    int session = connect_to(relay.socket);
    send_frame(session, relay::kAttach, "3");
    Frame earlier = read_frame(session);
    EXPECT_EQ(earlier.type, relay::kEarlier);
    EXPECT_EQ(earlier.payload,
              "Type Broadcom Diag commands; run \"bsh\" to enter BCMLT, run \"cint\" to enter CINT.\n" + kPrompt +
                  "echo before\nbefore\n")
        << "the last 3 lines";
    EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("relay: watch ") != std::string::npos; }));
    int one_shot = connect_to(relay.socket);
    send_frame(one_shot, relay::kCommand, "sleep 2000 slept");
    EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("] sleep 2000") != std::string::npos; }));
    ConsoleRun who = run_cmd(relay, {"--who"});
    EXPECT_EQ(who.exit_status, 0);
    const std::string user = getpwuid(geteuid())->pw_name;
    const std::regex rows("USER\tUID\tMODE\tSINCE\tRUNNING\n"
                          "(" +
                          user + "\t" + std::to_string(geteuid()) +
                          "\t(watcher|attached|command)\t"
                          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z(\tsleep 2000 slept)?\n){4}");
    EXPECT_TRUE(std::regex_match(who.out, rows)) << who.out;
    // Mode by mode: the watcher and the session run nothing; of the two one-shots (the list's own among them), one
    // runs the sleep.
    std::multiset<std::string> modes;
    std::istringstream listed(who.out.substr(who.out.find('\n') + 1));
    for (std::string row; std::getline(listed, row);) {
        const std::regex fields("[^\t]+\t[0-9]+\t([a-z]+)\t[^\t]+(\t(.*))?");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(row, match, fields)) << row;
        modes.insert(match[1].str() + (match[3].str().empty() ? "" : " " + match[3].str()));
    }
    EXPECT_EQ(modes, (std::multiset<std::string>{"attached", "command", "command sleep 2000 slept", "watcher"}))
        << who.out;
    EXPECT_EQ(read_until_prompt(one_shot), "slept\n");
    close(one_shot);
    close(session);
    stop_relay(relay);
    // The watcher waits for the service to come back, which here it never does: what it showed is read, and the
    // watcher let go.
    const std::string shown = "--- earlier output ---\n" + kPrompt + "echo before\nbefore\n--- now ---\n" + kPrompt +
                              "sleep 2000 slept    # " + user + " (uid " + std::to_string(geteuid()) + ")\nslept\n" +
                              kPrompt;
    EXPECT_TRUE(wait_until([&] { return read_file(watcher.out) == shown; })) << read_file(watcher.out);
}

TEST_F(RelayFixture, RelayRunByAnotherUser)
{
    // As root the relay is run as nobody; otherwise it already runs as a user of its own.
    const bool as_root = geteuid() == 0;
    const int uid = as_root ? 65534 : static_cast<int>(geteuid());
    const int run_as = as_root ? uid : -1;
    if (!as_root && getegid() == 0)
        GTEST_SKIP() << "this user is in group root";
    const std::string dir = make_temp_dir();
    // A build in a private folder (a home folder of mode 0700, say) is out of the other user's reach.
    std::string why;
    const Programs programs = programs_for(run_as, dir, &why);
    if (programs.relay.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(uid), as_root ? 65534 : getegid()), 0);
    // A group the user is not in: a clear error, and nothing left behind.
    Relay refused = start_relay({"--group", "root"}, {}, dir, run_as, programs);
    EXPECT_EQ(refused.ended, relay::kOptionsWrong);
    EXPECT_EQ(read_file(refused.err),
              "switch-console-relay: the socket cannot be given to group root: the relay runs as "
              "uid " +
                  std::to_string(uid) + ", which is not in it\n");
    struct stat st {};
    EXPECT_NE(lstat((dir + "/shell.sock").c_str(), &st), 0);
    // By default its socket is its own and its group's.
    relay = start_relay({}, {}, dir, run_as, programs);
    ASSERT_EQ(relay.ended, -1) << read_file(relay.err);
    ASSERT_EQ(stat(relay.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(run_cmd(relay, {"echo", "served"}).out, "served\n");
    EXPECT_EQ(stop_relay(relay), 0);
}

namespace {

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

// The relay's own lines of a log, without the console's output.
std::string relay_lines(const std::string &log)
{
    std::istringstream lines(log);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("relay:", 0) == 0)
            kept += line + "\n";
    return kept;
}

TEST_F(RelayFixture, ClientTooFarBehindIsToldWhyBeforeItIsClosed)
{
    relay = start_relay({"--max-behind", std::to_string(1u << 20)});
    // A watcher that stops reading, as one stopped with Ctrl-Z does.
    int watcher = connect_to(relay.socket);
    send_frame(watcher, relay::kWatch, "0");
    EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("relay: watch ") != std::string::npos; }));
    int one_shot = connect_to(relay.socket);
    const std::string line(60000, 'x');
    for (int i = 0; i < 64; ++i) {
        send_frame(one_shot, relay::kCommand, "echo " + line);
        ASSERT_EQ(read_response(one_shot), line + "\n");
    }
    close(one_shot);
    // Once it reads again: what its socket held, then why it was dropped, then the end of the connection.
    Frame frame;
    do
        frame = read_frame(watcher);
    while (frame.type == relay::kOutput || frame.type == relay::kShown);
    EXPECT_EQ(frame.type, relay::kMessage) << relay_lines(read_log(relay.log));
    EXPECT_EQ(frame.payload, "switch-console-relay: disconnected: more than 1048576 bytes of output behind");
    EXPECT_EQ(read_frame(watcher).type, 0);
    close(watcher);
}

TEST_F(RelayFixture, TimeoutsOfTheClientInEachMode)
{
    relay = start_relay();
    // {arguments, standard input, exit status, what standard output or error holds}
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string shown;
    };
    const std::vector<Case> cases = {
        // -t 0 waits for ever: longer than a second is no timeout.
        {{"-t", "0", "sleep", "1200", "slept"}, "", 0, "slept\n"},
        // From a script, a session shows no earlier output unless asked for.
        {{"-n", "0", "-i"}, "echo only\n", 0, kPrompt + "only\n" + kPrompt},
        {{"-i"}, "echo plain\n", 0, kPrompt + "plain\n" + kPrompt},
        // An attached session read from a script waits within -t for a command that outlives its input.
        {{"-t", "0.5", "-n", "0", "-i"}, "sleep 1000 late\n", 124, "no prompt within 0.5 s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
        ConsoleRun run = run_cmd(relay, c.args, c.input);
        EXPECT_EQ(run.exit_status, c.status) << run.err;
        if (c.status == 0)
            EXPECT_EQ(run.out, c.shown);
        else
            EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
    }
}

// A relay that says, at a script's timeout, that it took back none of the lines sent after the one that timed out: the
// console began them as that one ended, and the client says they run rather than that they were not run.
TEST_F(RelayFixture, LinesBegunAsTheTimeRanOutAreSaidToRun)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/scripted.sock";
    int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unix_address(path);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listening, 8), 0);
    std::thread scripted([&] {
        const int client = accept(listening, nullptr, nullptr);
        send_frame(client, relay::kHello, std::to_string(relay::kProtocol));
        for (Frame frame = read_raw_frame(client); frame.type != 0; frame = read_raw_frame(client)) {
            if (frame.type == relay::kWithdraw)
                send_frame(client, relay::kWithdrawn, "0");
        }
        close(client);
    });
    Relay scripted_relay;
    scripted_relay.socket = path;
    ConsoleRun run = run_cmd(scripted_relay, {"-t", "0.3"}, "echo one\necho two\necho three\n");
    scripted.join();
    close(listening);
    remove_tree(dir);
    EXPECT_EQ(run.exit_status, 124);
    EXPECT_NE(run.err.find("switch-console-cmd: line 1 timed out after 0.3 s; lines 2-3 were begun and run\n"),
              std::string::npos)
        << run.err;
}

TEST_F(RelayFixture, ARelayThatNeverAnswersTimesOutAndOneKilledCutsShort)
{
    // A socket that takes connections and never answers.
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/silent.sock";
    int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unix_address(path);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    Relay nobody;
    nobody.socket = path;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-t", "0.5", "--who"}, std::vector<std::string>{"-t", "0.5", "echo", "x"}}) {
        SCOPED_TRACE(args[2]);
        ConsoleRun run = run_cmd(nobody, args);
        EXPECT_EQ(run.exit_status, 124);
        EXPECT_NE(run.err.find("within 0.5 s"), std::string::npos) << run.err;
    }
    close(silent);
    remove_tree(dir);

    // The relay killed in the middle of a one-shot: the output was cut short, not unreachable.
    relay = start_relay();
    ConsoleRun cut;
    std::thread running([&] { cut = run_cmd(relay, {"sleep", "3000", "never"}); });
    EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("] sleep 3000") != std::string::npos; }));
    stop_relay(relay, SIGKILL);
    running.join();
    EXPECT_EQ(cut.exit_status, 3) << cut.err;
}

TEST_F(RelayFixture, LogIsAnAuditTrailThatOutputCannotForge)
{
    relay = start_relay();
    // Output that looks like a record of the log's.
    const std::string forged = "2026-12-24T19:00:00.000Z cmd root(0)#1 \"fake-root-command\"";
    EXPECT_EQ(run_cmd(relay, {"echo", forged}).out, forged + "\n");
    // Every byte value but the newline (which ends a command) and NUL (where the shell's line ends), in a command
    // and in its output.
    std::string bytes;
    for (int c = 1; c < 256; ++c)
        if (c != '\n')
            bytes += static_cast<char>(c);
    int client = connect_to(relay.socket);
    send_frame(client, relay::kCommand, "echo " + bytes);
    EXPECT_EQ(read_response(client), bytes + "\n");
    close(client);
    // A command that waits behind another says when it came as well as when it went to the console.
    int first = connect_to(relay.socket);
    send_frame(first, relay::kCommand, "sleep 400 first");
    EXPECT_TRUE(wait_until([&] { return read_file(relay.log).find("\"sleep 400 first\"") != std::string::npos; }));
    EXPECT_EQ(run_cmd(relay, {"echo", "waited"}).out, "waited\n");
    EXPECT_EQ(read_response(first), "first\n");
    close(first);
    EXPECT_EQ(stop_relay(relay), 0);

    const std::string log = read_file(relay.log);
    std::istringstream lines(log);
    const std::regex record(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z (out|part|cmd|end|relay) "
        ".*");
    const std::regex command("[^ ]+ cmd ([^ ]+) \"(.*)\"( arrived=[^ ]+)?");
    std::string output, commands;
    int forgeries = 0;
    for (std::string line; std::getline(lines, line);) {
        // Every line is a record with its time and kind, whatever the console printed.
        ASSERT_TRUE(std::regex_match(line, record)) << line;
        const std::string kind = line.substr(25, line.find(' ', 25) - 25), text = line.substr(line.find(' ', 25) + 1);
        std::smatch parts;
        if (kind == "out")
            output += unescaped(text) + "\n";
        else if (kind == "part")
            output += unescaped(text);
        else if (kind == "cmd" && std::regex_match(line, parts, command))
            commands += unescaped(parts[2]) + "\n";
        forgeries += line.find(" cmd root(0)#1 \"fake-root-command\"") == 24 ? 1 : 0;
    }
    EXPECT_EQ(forgeries, 0);
    // The bytes come back exactly, from the output and from the command.
    EXPECT_NE(output.find(forged + "\n"), std::string::npos);
    EXPECT_NE(output.find(kPrompt + bytes + "\n"), std::string::npos);
    EXPECT_NE(commands.find("echo " + bytes + "\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(log, std::regex(" cmd [^ ]+ \"echo waited\" arrived=[0-9T:.Z-]+\n"))) << log;
    // A finished command's end says how long it ran and what the shell returned.
    EXPECT_TRUE(std::regex_search(log, std::regex(" end [^ ]+ 0\\.[0-9]{3} s status=0\n"))) << log;
    // Each event of the relay's is a record of its own.
    for (const char *event : {" relay start: ", " relay ready: ", " relay signal 15: ", " relay exit: "})
        EXPECT_NE(log.find(event), std::string::npos) << event;
    // The manual's way to find one user's commands finds those and nothing that output forged.
    const std::string user = getpwuid(geteuid())->pw_name;
    const std::string awk =
        "awk -v who='" + user + "' '$2 == \"cmd\" && index($3, who \"(\") == 1' '" + relay.log + "'";
    FILE *found = popen(awk.c_str(), "r");
    ASSERT_NE(found, nullptr);
    std::string selected;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), found)) > 0;)
        selected.append(chunk, n);
    EXPECT_EQ(pclose(found), 0);
    EXPECT_EQ(std::count(selected.begin(), selected.end(), '\n'), 4) << selected;
    EXPECT_EQ(selected.find("fake-root-command\"\n"), std::string::npos);
}

TEST_F(RelayFixture, OneBringUpOfTheSwitchAtATime)
{
    const std::string dir = make_temp_dir(), lock = dir + "/console.lock";
    relay = start_relay({}, {"SWITCH_CONSOLE_LOCK=" + lock}, dir);
    ASSERT_EQ(run_cmd(relay, {"echo", "up"}).out, "up\n");
    // Nobody but the console's own user can open the lock, and so nobody else can hold it.
    struct stat lock_st {};
    ASSERT_EQ(stat(lock.c_str(), &lock_st), 0);
    EXPECT_EQ(lock_st.st_mode & 07777, 0600u);
    std::smatch pid;
    const std::string log = read_log(relay.log);
    ASSERT_TRUE(std::regex_search(log, pid, std::regex("start: the console [^ ]+, pid ([0-9]+)"))) << log;
    // A second console, run by hand while the service holds the switch, stops before the library has run any code
    // of its own (its load log stays unwritten) and names the holder.
    const std::string load_log = dir + "/load.log";
    ConsoleRun second = run_console({"", {"SWITCH_CONSOLE_LOCK=" + lock, "SAI_EMULATOR_LOAD_LOG=" + load_log}});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.err, "switch-console: the switch is held by the console with process id " + pid[1].str() + " (" +
                              lock + "); not bringing it up a second time\n");
    EXPECT_EQ(second.out, "");
    struct stat st {};
    EXPECT_NE(stat(load_log.c_str(), &st), 0) << "the library's initialiser ran";
    EXPECT_EQ(stop_relay(relay), 0);
    // Once the holder has gone the switch is free; without the lock's folder there is no lock.
    for (const std::string &path : {lock, dir + "/no-such-folder/console.lock"}) {
        ConsoleRun free = run_console({"", {"SWITCH_CONSOLE_LOCK=" + path, "SAI_EMULATOR_LOAD_LOG=" + load_log}});
        EXPECT_EQ(free.exit_status, 0) << path << ": " << free.err;
        EXPECT_EQ(free.out, console_start() + kPrompt);
    }
    EXPECT_NE(read_file(load_log).find("sai emulator: loaded"), std::string::npos);
    // A lock that is there and cannot be opened (another user's, or here a folder) is no lock to go on without.
    const std::string unopenable = dir + "/unopenable.lock", unloaded = dir + "/unloaded.log";
    ASSERT_EQ(mkdir(unopenable.c_str(), 0700), 0);
    ConsoleRun refused = run_console({"", {"SWITCH_CONSOLE_LOCK=" + unopenable, "SAI_EMULATOR_LOAD_LOG=" + unloaded}});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "switch-console: cannot take the switch's lock " + unopenable +
                               ": Is a directory; another user's console may hold the switch; not bringing it up\n");
    EXPECT_NE(stat(unloaded.c_str(), &st), 0) << "the library's initialiser ran";
    // And as it happens beside the service: an ordinary user's console cannot open root's lock. (Not under qemu,
    // where a console run as another uid does not start at all.)
    if (geteuid() == 0 && std::string(SWITCH_CONSOLE_EMULATOR).empty()) {
        std::string why;
        const Programs programs = programs_for(65534, dir + "/nobody", &why);
        chmod(dir.c_str(), 0755);
        ConsoleOptions options{"", {"SWITCH_CONSOLE_LOCK="}};
        options.program = programs.console;
        options.library_dir = programs.library_dir;
        options.run_as = 65534;
        // Only where uid 65534 can bring a console up at all (its library reachable, say from a private folder).
        const bool runs =
            !programs.console.empty() && run_console(options).out.find("Result: api query 0") != std::string::npos;
        if (runs) {
            options.env = {"SWITCH_CONSOLE_LOCK=" + lock};
            ConsoleRun other = run_console(options);
            EXPECT_EQ(other.exit_status, 1) << other.err;
            EXPECT_EQ(other.err, "switch-console: cannot take the switch's lock " + lock +
                                     ": Permission denied; another user's console may hold the switch; not bringing "
                                     "it up\n");
            EXPECT_EQ(other.out, "");
        }
    }
}

TEST(RelayJournal, TheJournalIsNotToldTheProgramsNameTwice)
{
    // The journal names the program on each line itself: a relay whose standard error is the journal's stream
    // (JOURNAL_STREAM names its device and inode, as systemd sets it) leaves its own name out.
    const std::string dir = make_temp_dir(), said = dir + "/said";
    // {JOURNAL_STREAM, the line said}
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"$(stat -c %d:%i '" + said + "')", "the console /nonexistent cannot be run: No such file or directory\n"},
        {"0:0", "switch-console-relay: the console /nonexistent cannot be run: No such file or directory\n"},
    };
    for (const auto &[stream, line] : cases) {
        std::ofstream(said).close();
        std::string program;
        for (const std::string &word : emulated(Programs().relay))
            program += "'" + word + "' ";
        const std::string run = "JOURNAL_STREAM=" + stream + " " + program +
                                "--check --console /nonexistent --socket '" + dir + "/s.sock' --log '" + dir +
                                "/log' 2>>'" + said + "'";
        EXPECT_NE(std::system(run.c_str()), 0);
        EXPECT_EQ(read_file(said), line) << stream;
    }
    remove_tree(dir);
}

TEST_F(RelayFixture, OptionsAreCheckedBeforeTheySwitchAnythingOff)
{
    const std::string dir = make_temp_dir();
    const std::vector<std::string> fine = {"--socket", dir + "/shell.sock", "--log", dir + "/console.log"};
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;      // of --check
        int started;     // of a relay started with them, -1 when it serves
        std::string why; // what standard error holds
    };
    const std::vector<Case> cases = {
        {"fine", {}, {}, 0, -1, "the options are fine"},
        // A misspelt option: the unit gives up at once on a usage error, and --check says which.
        {"unknown option", {"--gruop", "root"}, {}, 1, relay::kOptionsWrong, "unrecognized option '--gruop'"},
        {"bad value", {"--max-behind", "12"}, {}, 1, relay::kOptionsWrong, "--max-behind wants a number of bytes"},
        {"no such group",
         {"--group", "no-such-group-here"},
         {},
         1,
         relay::kOptionsWrong,
         "no group named no-such-group-here"},
        {"no socket folder", {"--socket", dir + "/a/b/shell.sock"}, {}, 1, 1, "socket's folder " + dir + "/a/b "},
        {"no log folder", {"--log", dir + "/a/b/console.log"}, {}, 1, 1, "log's folder " + dir + "/a/b "},
        // A misspelt variable of the options file is named, at start as well.
        {"unknown setting",
         {},
         {"SWITCH_CONSOLE_RELAY_OPTION=--group root"},
         1,
         -1,
         "unknown setting SWITCH_CONSOLE_RELAY_OPTION in the environment; did you mean SWITCH_CONSOLE_RELAY_OPTIONS?"},
        // The settings it knows pass in silence, whichever of them is set.
        {"known settings",
         {},
         {"SWITCH_CONSOLE_RELAY_OPTIONS=", "SWITCH_CONSOLE_LOCK=" + dir + "/lock"},
         0,
         -1,
         "the options are fine"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--console", SWITCH_CONSOLE_RUN_PATH, "--check"};
        args.insert(args.end(), fine.begin(), fine.end());
        args.insert(args.end(), c.args.begin(), c.args.end());
        ConsoleOptions options{"", c.env, args};
        options.program = SWITCH_CONSOLE_RELAY_PATH;
        ConsoleRun check = run_console(options);
        EXPECT_EQ(check.exit_status, c.status) << check.err;
        EXPECT_NE(check.err.find(c.why), std::string::npos) << check.err;
        EXPECT_EQ(check.out, "");
        Relay started = start_relay(c.args, c.env);
        EXPECT_EQ(started.ended, c.started) << read_file(started.err);
        if (c.started < 0) {
            EXPECT_EQ(stop_relay(started), 0);
            EXPECT_EQ(read_file(started.err).find("unknown setting") != std::string::npos,
                      c.why.find("unknown setting") != std::string::npos);
        } else if (c.started == relay::kOptionsWrong) {
            EXPECT_NE(read_file(started.err).find(c.why), std::string::npos) << read_file(started.err);
        }
        remove_tree(started.dir);
    }
    remove_tree(dir);
}

TEST_F(RelayFixture, UnderTheServiceManagerAWrongOptionIsSaidInOneLine)
{
    // {options, in the defaults file or not, the line standard error holds after the program's name}
    const std::string file = std::string("SWITCH_CONSOLE_RELAY_OPTIONS in ") + SWITCH_CONSOLE_DEFAULTS_FILE + ": ";
    const std::vector<std::tuple<std::vector<std::string>, bool, std::string>> cases = {
        // A slip of the keyboard, with what was likely meant.
        {{"--gruop", "adm"}, true, file + "unrecognized option '--gruop'; did you mean --group?"},
        // Nothing like any option.
        {{"--frobnicate"}, true, file + "unrecognized option '--frobnicate'"},
        // An option without its value, given on the unit's own command line.
        {{"--group"}, false, "the command line: option '--group' needs an argument"},
        {{"-s"}, false, "the command line: option '-s' needs an argument"},
    };
    for (const auto &[options, from_file, line] : cases) {
        SCOPED_TRACE(line);
        std::string joined;
        for (const std::string &word : options)
            joined += (joined.empty() ? "" : " ") + word;
        std::vector<std::string> env = {"INVOCATION_ID=0123456789abcdef"};
        if (from_file)
            env.push_back("SWITCH_CONSOLE_RELAY_OPTIONS=" + joined);
        Relay started = start_relay(options, env);
        EXPECT_EQ(started.ended, relay::kOptionsWrong);
        EXPECT_EQ(read_file(started.err), "switch-console-relay: " + line + "\n");
        remove_tree(started.dir);
    }
}

TEST(RelayProgram, VersionIsOneLine)
{
    ConsoleOptions options{"", {}, {"--version"}};
    options.program = SWITCH_CONSOLE_RELAY_PATH;
    const ConsoleRun run = run_console(options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, std::string("switch-console-relay ") + SWITCH_CONSOLE_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(RelayFixture, OptionsAModeWouldNotUseAreRefused)
{
    // {arguments, the reason given}
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-i", "-w"}, "-i and -w exclude each other"},
        {{"-w", "--who"}, "-w and --who exclude each other"},
        {{"-n", "5", "echo", "x"}, "-n goes with -i or -w"},
        {{"-u", "-i"}, "-u goes with -w"},
        {{"-x", "-i"}, "-x goes with a command or a script"},
        {{"-t", "3", "-w"}, "-t does not go with -w, which waits for ever"},
        {{"-i", "echo"}, "-i takes no command line: echo"},
    };
    Relay nowhere;
    nowhere.socket = "/nonexistent/shell.sock";
    for (const auto &[args, why] : cases) {
        SCOPED_TRACE(why);
        ConsoleRun run = run_cmd(nowhere, args);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.err.rfind("switch-console-cmd: " + why + "\n", 0), 0u) << run.err;
    }
    ConsoleRun version = run_cmd(nowhere, {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("switch-console-cmd [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
}

TEST_F(RelayFixture, ReopeningALogWhoseFolderIsGoneKeepsServing)
{
    const std::string logs = make_temp_dir();
    relay = start_relay({"--log", logs + "/console.log"});
    ASSERT_EQ(run_cmd(relay, {"echo", "before"}).out, "before\n");
    remove_tree(logs);
    kill(relay.pid, SIGHUP);
    EXPECT_TRUE(wait_until([&] { return read_file(relay.err).find("cannot reopen the log") != std::string::npos; }))
        << read_file(relay.err);
    EXPECT_EQ(run_cmd(relay, {"echo", "after"}).out, "after\n");
    EXPECT_EQ(stop_relay(relay), 0);
}

} // namespace

namespace {

// The JSON Lines of a run, each parsed.
std::vector<nlohmann::json> json_lines(const std::string &out)
{
    std::vector<nlohmann::json> objects;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        objects.push_back(nlohmann::json::parse(line));
    return objects;
}

} // namespace

TEST_F(RelayFixture, TheShellsResultDecidesTheExitStatus)
{
    relay = start_relay();
    struct Case {
        std::vector<std::string> args;
        std::string input, out;
        int status;
        std::string err;
        std::vector<std::string> never; // echo lines that must never run (and with -e never be given)
    };
    const std::vector<Case> cases = {
        // A one-shot the shell takes, and one it rejects.
        {{"echo", "a"}, "", "a\n", 0, ""},
        {{"no-such"}, "", "Unknown command: no-such\n", 4, "switch-console-cmd: the shell returned -1\n"},
        // A script with a failing line runs to its end, and says which line failed.
        {{},
         "echo a\nno-such\necho c\n",
         "a\nUnknown command: no-such\nc\n",
         4,
         "switch-console-cmd: line 2: the shell returned -1\n"},
        // -e stops there, and says what was not run; the lines after it never run, though they were sent while the
        // line before it ran.
        {{"-e"},
         "echo a\nsleep 300 s\nno-such\necho e1c\necho e1d\n",
         "a\ns\nUnknown command: no-such\n",
         4,
         "switch-console-cmd: line 3 failed: the shell returned -1; lines 4-5 not run\n",
         {"echo e1c", "echo e1d"}},
        // ... one line left is one line.
        {{"-e"},
         "echo a\nno-such\necho e2c\n",
         "a\nUnknown command: no-such\n",
         4,
         "switch-console-cmd: line 2 failed: the shell returned -1; line 3 not run\n",
         {"echo e2c"}},
        // A timeout mid-script: the rest is read and reported not run.
        {{"-t", "0.5"},
         "echo a\nsleep 2000 b\necho t1c\necho t1d\n",
         "a\n",
         124,
         "switch-console-cmd: no prompt within 0.5 s; the command goes on in the console and its output goes to the "
         "log\nswitch-console-cmd: line 2 timed out after 0.5 s; lines 3-4 not run\n",
         {"echo t1c", "echo t1d"}},
        // ... and on the last line, nothing is left.
        {{"-t", "0.5"},
         "echo a\nsleep 2000 b\n",
         "a\n",
         124,
         "switch-console-cmd: no prompt within 0.5 s; the command goes on in the console and its output goes to the "
         "log\nswitch-console-cmd: line 2 timed out after 0.5 s\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input.empty() ? c.args.back() : c.input);
        ConsoleRun run = run_cmd(relay, c.args, c.input);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.exit_status, c.status);
        EXPECT_EQ(run.err, c.err);
        // The console is free for the next case once a timed-out command is done; what was not run never ran.
        ASSERT_TRUE(wait_until([&] { return run_cmd(relay, {"echo", "free"}).out == "free\n"; }));
        const bool stops = std::find(c.args.begin(), c.args.end(), "-e") != c.args.end();
        for (const std::string &line : c.never) {
            EXPECT_EQ(read_file(relay.log).find(" out " + line.substr(5) + "\n"), std::string::npos) << line;
            if (stops) {
                EXPECT_EQ(read_log(relay.log).find("] " + line + "\n"), std::string::npos) << line;
            }
        }
    }
    stop_relay(relay);
    remove_tree(relay.dir);

    // A library without a shell runs no line: a failure, not a success.
    Programs no_shell;
    no_shell.library_dir = SAI_EMULATOR_WITHOUT_SHELL_DIR;
    relay = start_relay({}, {}, "", -1, no_shell);
    ConsoleRun run = run_cmd(relay, {"echo", "a"});
    EXPECT_EQ(run.out, "No diagnostic shell in the switch library: line ignored\n");
    EXPECT_EQ(run.exit_status, 4);
    EXPECT_EQ(run.err, "switch-console-cmd: the switch library has no diagnostic shell; the line was not run\n");
    // ... and with --json, no shell status: none was there to give one.
    const std::vector<nlohmann::json> objects = json_lines(run_cmd(relay, {"--json", "echo", "a"}).out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_TRUE(objects[0]["shell_status"].is_null()) << objects[0];
    EXPECT_EQ(objects[0]["status"], "shell-failed");
    EXPECT_EQ(objects[0]["failed"], true);
}

TEST_F(RelayFixture, JsonGivesOneObjectPerLineWhateverTheOutput)
{
    relay = start_relay();
    // Every byte a command line can hold (all but NUL and newline), printed back by echo: ASCII with its control
    // bytes, a character of two bytes and one of three, and every byte from 0x80 alone, none of them UTF-8.
    std::string ascii, high;
    for (int c = 1; c < 0x80; ++c)
        if (c != '\n')
            ascii += static_cast<char>(c);
    for (int c = 0x80; c < 0x100; ++c)
        high += static_cast<char>(c);
    const std::string printed = "X" + ascii + "\xc3\xa9" + high + "\xe2\x82\xac";
    std::string replaced = "X" + ascii + "\xc3\xa9";
    for (int c = 0x80; c < 0x100; ++c)
        replaced += "\xef\xbf\xbd";
    replaced += "\xe2\x82\xac";
    const std::string script = "echo " + printed + "\nno-such\nsleep 2000 late\necho c\necho d\n";
    ConsoleRun run = run_cmd(relay, {"--json", "-t", "0.5"}, script);
    EXPECT_EQ(run.exit_status, 124);
    for (unsigned char c : run.out)
        ASSERT_TRUE(c >= 0x20 || c == '\n') << "a control byte written raw: " << static_cast<int>(c);
    const std::vector<nlohmann::json> objects = json_lines(run.out);
    ASSERT_EQ(objects.size(), 5u) << run.out;
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    // {status, rc, failed, shell_status (null when none), stdout}
    struct Expected {
        const char *status;
        int rc;
        bool failed;
        nlohmann::json shell_status;
        std::string stdout_text;
    };
    const std::vector<Expected> expected = {
        {"ok", 0, false, 0, replaced + "\n"}, {"shell-failed", 4, true, -1, "Unknown command: no-such\n"},
        {"timeout", 124, true, nullptr, ""},  {"not-run", 124, true, nullptr, ""},
        {"not-run", 124, true, nullptr, ""},
    };
    for (size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE(i);
        const nlohmann::json &o = objects[i];
        EXPECT_EQ(o["host"], host);
        EXPECT_EQ(o["index"], i);
        EXPECT_EQ(o["status"], expected[i].status);
        EXPECT_EQ(o["rc"], expected[i].rc);
        EXPECT_EQ(o["failed"], expected[i].failed);
        // Whatever the line's fate, the three agree.
        EXPECT_EQ(o["status"] == "ok", o["failed"] == false);
        EXPECT_EQ(o["rc"] == 0, o["failed"] == false);
        EXPECT_EQ(o["shell_status"], expected[i].shell_status);
        EXPECT_EQ(o["stdout"], expected[i].stdout_text);
        const std::string text = expected[i].stdout_text;
        EXPECT_EQ(o["stdout_lines"],
                  text.empty() ? nlohmann::json::array() : nlohmann::json({text.substr(0, text.size() - 1)}));
        EXPECT_EQ(o["msg"] == "", !expected[i].failed) << o["msg"];
        EXPECT_TRUE(std::regex_match(o["start"].get<std::string>(),
                                     std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z")));
        EXPECT_GE(o["duration_ms"].get<long long>(), 0);
    }
    EXPECT_EQ(objects[0]["command"], std::string("echo ") + replaced);
    EXPECT_EQ(objects[0]["stdout_lossy"], true);
    EXPECT_FALSE(objects[1].contains("stdout_lossy"));
    EXPECT_EQ(objects[3]["command"], "echo c");
    EXPECT_EQ(objects[2]["msg"], "switch-console-cmd: no prompt within 0.5 s; the command goes on in the console "
                                 "and its output goes to the log");
    // Standard error keeps the words.
    EXPECT_NE(run.err.find("line 3 timed out after 0.5 s; lines 4-5 not run"), std::string::npos) << run.err;
    ASSERT_TRUE(wait_until([&] { return run_cmd(relay, {"echo", "free"}).out == "free\n"; }));

    // A one-shot gives one object, with index 0, and the list of clients one per client.
    const std::vector<nlohmann::json> one = json_lines(run_cmd(relay, {"--json", "echo", "one"}).out);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["index"], 0);
    EXPECT_EQ(one[0]["stdout_lines"], nlohmann::json({"one"}));
    int watcher = connect_to(relay.socket);
    send_frame(watcher, relay::kWatch);
    ASSERT_TRUE(wait_until([&] { return run_cmd(relay, {"--who"}).out.find("\twatcher\t") != std::string::npos; }));
    const std::vector<nlohmann::json> who = json_lines(run_cmd(relay, {"--who", "--json"}).out);
    ASSERT_EQ(who.size(), 2u);
    std::set<std::string> modes;
    for (const nlohmann::json &row : who) {
        EXPECT_EQ(row["uid"], geteuid());
        EXPECT_TRUE(row["since"].is_string());
        EXPECT_TRUE(row["running"].is_string());
        modes.insert(row["mode"].get<std::string>());
    }
    EXPECT_EQ(modes, (std::set<std::string>{"command", "watcher"}));
    close(watcher);

    // The relay gone: the one-shot still gives its object, and the console killed mid-command cuts a script short.
    ConsoleRun cut;
    std::thread running([&] { cut = run_cmd(relay, {"--json"}, "sleep 3000 never\necho after\n"); });
    EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("] sleep 3000") != std::string::npos; }));
    const pid_t console = console_pid(relay);
    if (console > 0)
        kill(console, SIGKILL);
    running.join();
    ASSERT_GT(console, 0);
    EXPECT_EQ(cut.exit_status, 3) << cut.err;
    const std::vector<nlohmann::json> cut_lines = json_lines(cut.out);
    ASSERT_EQ(cut_lines.size(), 2u) << cut.out;
    EXPECT_EQ(cut_lines[0]["status"], "console-exited");
    EXPECT_EQ(cut_lines[0]["rc"], 3);
    EXPECT_EQ(cut_lines[1]["status"], "not-run");
    wait_relay(relay);
    ConsoleRun none = run_cmd(relay, {"--json", "echo", "x"});
    EXPECT_EQ(none.exit_status, 2);
    const std::vector<nlohmann::json> none_lines = json_lines(none.out);
    ASSERT_EQ(none_lines.size(), 1u) << none.out;
    EXPECT_EQ(none_lines[0]["status"], "no-relay");
    EXPECT_EQ(none_lines[0]["rc"], 2);
    EXPECT_EQ(none_lines[0]["failed"], true);
    EXPECT_NE(none.err.find("no relay at"), std::string::npos);
}

TEST_F(RelayFixture, ANewClientStillRunsCommandsOnAnOlderRelay)
{
    // An older relay: it says nothing of its protocol or of results, and answers each command with its output and
    // a prompt.
    const std::string dir = make_temp_dir();
    Relay old;
    old.socket = dir + "/old.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unix_address(old.socket);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    std::string frames_seen;
    std::thread serving([&] {
        int fd = accept(listener, nullptr, nullptr);
        for (Frame frame; (frame = read_raw_frame(fd)).type != 0;) {
            frames_seen += frame.type;
            send_frame(fd, relay::kOutput, frame.payload.substr(5) + "\n");
            send_frame(fd, relay::kPrompt, kPrompt);
        }
        close(fd);
    });
    ConsoleRun run = run_cmd(old, {"--json"}, "echo a\necho b\n");
    serving.join();
    close(listener);
    remove_tree(dir);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(frames_seen, "CC") << "only frames an older relay knows";
    const std::vector<nlohmann::json> objects = json_lines(run.out);
    ASSERT_EQ(objects.size(), 2u) << run.out;
    for (const nlohmann::json &o : objects) {
        EXPECT_EQ(o["status"], "ok");
        EXPECT_TRUE(o["shell_status"].is_null());
    }
    EXPECT_EQ(objects[1]["stdout"], "b\n");
    // Said once.
    EXPECT_EQ(run.err, "switch-console-cmd: the relay is older than this client and does not say what the shell "
                       "returned; restarting switch-console.service brings that\n");
}
