// SPDX-License-Identifier: Apache-2.0
// Black-box tests of switch-console-relay's life with its console: readiness at the first prompt, the console's
// exit as the relay's, a console that cannot run, and what the journal is told.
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

TEST_F(RelayFixture, ConsoleExitingEndsTheRelayWithItsStatus)
{
    const std::string kFlooded =
        "flood 0\nflood 1\nflood 2\nflood 3\nflood 4\nflood 5\nflood 6\nflood 7\nflood 8\nflood 9\n";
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
        {"SIGTERM to the relay", false, 0,
         "switch-console-relay: the console exited with status 0, the relay stopped by signal 15 (systemctl stop or "
         "restart)",
         0, kFlooded, ""},
        // It is cut short, and says so: what it printed until then, and why.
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
        // A command that says when the console has begun it: its record says only that it was written, and a stop
        // takes back a line the console has not begun (seen on a busy machine).
        std::thread one_shot([&] { running = run_cmd(relay, {"flood", "100", "10"}); });
        // No ASSERT while the thread runs: it is joined below whatever happens.
        EXPECT_TRUE(wait_until([&] { return read_file(relay.log).find(" out flood 0\n") != std::string::npos; }));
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
        if (c.kill_console)
            EXPECT_EQ(kFlooded.rfind(running.out, 0), 0u) << running.out;
        else
            EXPECT_EQ(running.out, c.one_shot_out);
        EXPECT_EQ(running.err, c.one_shot_err);
        // A watcher is told whenever the console ends, and waits for the service to come back.
        EXPECT_TRUE(wait_until([&] { return read_file(watcher.err) == c.message + "\n"; })) << read_file(watcher.err);
        EXPECT_EQ(kill(watcher.pid(), 0), 0) << "the watcher did not wait for the service";
        EXPECT_NE(read_log(relay.log).find(c.message.substr(sizeof("switch-console-relay: ") - 1)), std::string::npos);
        close(attached);
        remove_tree(relay.dir);
        relay = Relay();
    }
}

TEST_F(RelayFixture, AStopTakesBackEveryLineTheConsoleHasNotBegunAndSaysSo)
{
    // {client's lines: one waiting for another's command; a script's lines written ahead of its first}
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "a script's lines written ahead" : "a one-shot waiting its turn");
        relay = start_relay();
        int running = connect_to(relay.socket);
        // A command that says when it has begun: its record says only that it was written, and a line written that
        // the console has not begun is taken back too (seen on a busy machine).
        send_frame(running, relay::kCommand, "flood 100 15");
        ASSERT_TRUE(wait_until([&] { return read_file(relay.log).find(" out flood 0\n") != std::string::npos; }));
        int waiting = running;
        if (ahead) {
            // The same client's next lines, which the relay writes to the console behind the one it runs.
            send_frame(running, relay::kCommand, "echo never one");
            send_frame(running, relay::kCommand, "echo never two");
        } else {
            waiting = connect_to(relay.socket);
            send_frame(waiting, relay::kCommand, "echo never");
        }
        // Frames of a connection are taken in order: once the relay says who it is, it has the lines.
        send_frame(waiting, relay::kIdentify);
        Frame identity;
        do
            identity = read_frame(waiting);
        while (identity.type != relay::kIdentity && identity.type != 0);
        ASSERT_EQ(identity.type, relay::kIdentity);
        kill(relay.pid, SIGTERM);
        Frame frame;
        do
            frame = read_frame(waiting);
        while (frame.type == relay::kOutput || frame.type == relay::kPrompt || frame.type == relay::kTaken ||
               frame.type == relay::kNotice);
        EXPECT_EQ(frame.type, relay::kWithdrawn) << frame.payload;
        EXPECT_EQ(frame.payload, ahead ? "2" : "1");
        EXPECT_EQ(wait_relay(relay), 0);
        // The command that had begun ran to its end; no line taken back ran.
        const std::string log = read_log(relay.log);
        EXPECT_NE(log.find("\nflood 14\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("\nnever\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("\nnever one\n"), std::string::npos) << log;
        EXPECT_NE(log.find(ahead ? ": 2 lines not yet run, the relay is stopping"
                                 : ": 1 line not yet run, the relay is stopping"),
                  std::string::npos)
            << log;
        close(running);
        if (waiting != running)
            close(waiting);
        relay = Relay();
    }
}

// A relay told to stop takes no new connection while its console ends: taken, its line would meet the console's input
// closed and be refused, though the relay that follows could run it. Left in the socket's queue, the connection ends
// with the relay before any word of it, which its client takes as a line no relay took.
TEST_F(RelayFixture, ARelayThatStopsTakesNoNewConnection)
{
    relay = start_relay();
    int running = connect_to(relay.socket);
    // A command that runs on after the stop, so that the relay lives on meanwhile.
    send_frame(running, relay::kCommand, "flood 40 50");
    ASSERT_TRUE(wait_until([&] { return read_file(relay.log).find(" out flood 0\n") != std::string::npos; }));
    kill(relay.pid, SIGTERM);
    ASSERT_TRUE(
        wait_until([&] { return read_file(relay.log).find("closing the console's input") != std::string::npos; }));
    const int late = connect_to(relay.socket);
    send_frame(late, relay::kCommand, "echo too late");
    // Whatever the relay sent it, up to the end of the connection, which comes as the relay goes.
    std::string told;
    char chunk[4096];
    for (ssize_t n; (n = read(late, chunk, sizeof(chunk))) > 0;)
        told.append(chunk, static_cast<size_t>(n));
    EXPECT_EQ(wait_relay(relay), 0);
    EXPECT_EQ(told, "") << "the stopping relay took the connection and said " << told.size() << " bytes";
    EXPECT_EQ(read_log(relay.log).find("too late"), std::string::npos);
    close(late);
    close(running);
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
        // The counters' page first, which outlives the console too.
        EXPECT_EQ(stored, "metrics listener console-in console-out console-page console-pid ");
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

TEST(RelayProgram, VersionIsOneLine)
{
    ConsoleOptions options{"", {}, {"--version"}};
    options.program = SWITCH_CONSOLE_RELAY_PATH;
    const ConsoleRun run = run_console(options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, std::string("switch-console-relay ") + SWITCH_CONSOLE_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

} // namespace
