// SPDX-License-Identifier: Apache-2.0
// Black-box tests of what switch-console-cmd makes of a line's result: its exit status, its timeouts in each mode,
// --json, and an older relay.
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

// The JSON Lines of a run, each parsed.
std::vector<nlohmann::json> json_lines(const std::string &out)
{
    std::vector<nlohmann::json> objects;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        objects.push_back(nlohmann::json::parse(line));
    return objects;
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
    // The asking connection is listed as listing, not as a command.
    EXPECT_EQ(modes, (std::set<std::string>{"listing", "watcher"}));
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

} // namespace
