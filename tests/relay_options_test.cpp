// SPDX-License-Identifier: Apache-2.0
// Black-box tests of the options of switch-console-relay and switch-console-cmd: checked before anything is
// switched off, said in one line under the service manager, and refused where a mode would not use them.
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
        // Bytes with a unit, and a bound too small for a log.
        {"bytes with a unit", {"--max-behind", "64M", "--log-max-bytes", "1G"}, {}, 0, -1, "the options are fine"},
        {"an unknown unit",
         {"--max-behind", "64T"},
         {},
         1,
         relay::kOptionsWrong,
         "--max-behind wants a number of bytes"},
        {"a log bound too small",
         {"--log-max-bytes", "1023K"},
         {},
         1,
         relay::kOptionsWrong,
         "--log-max-bytes wants a number of bytes (K, M or G after it for KiB, MiB or GiB), at least 1M: 1023K"},
        // The metrics file is the collector's: a path it reads.
        {"a metrics file not named for the collector",
         {"--metrics-file", dir + "/metrics.txt"},
         {},
         1,
         relay::kOptionsWrong,
         "--metrics-file wants an absolute path ending in .prom"},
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
        // ... also where a wrong option ends the start before anything else is read: it is often why.
        {"unknown setting beside a wrong option",
         {"--gruop", "root"},
         {"SWITCH_CONSOLE_RELAY_OPTION=--group root"},
         1,
         relay::kOptionsWrong,
         "unknown setting SWITCH_CONSOLE_RELAY_OPTION in the environment; did you mean SWITCH_CONSOLE_RELAY_OPTIONS?"},
        // The package's scripts read whether an upgrade restarts the console: its value is checked too.
        {"a restart on upgrade that is neither warm nor no",
         {},
         {"SWITCH_CONSOLE_RESTART_ON_UPGRADE=yes"},
         1,
         -1,
         "SWITCH_CONSOLE_RESTART_ON_UPGRADE is \"yes\": warm"},
        // The settings it knows pass in silence, whichever of them is set.
        {"known settings",
         {},
         {"SWITCH_CONSOLE_RELAY_OPTIONS=", "SWITCH_CONSOLE_LOCK=" + dir + "/lock",
          "SWITCH_CONSOLE_RESTART_ON_UPGRADE=no"},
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

// A check run by hand says a mistyped option as the service manager's journal does: one line, with what was meant.
TEST_F(RelayFixture, ACheckOfAMistypedOptionSaysWhatWasMeant)
{
    Relay checked = start_relay({"--check", "--grop", "adm"});
    EXPECT_EQ(checked.ended, 1);
    EXPECT_EQ(read_file(checked.err),
              "switch-console-relay: the command line: unrecognized option '--grop'; did you mean --group?\n");
    remove_tree(checked.dir);
}

TEST_F(RelayFixture, OptionsAModeWouldNotUseAreRefused)
{
    const std::string kWhole = ": an option that restarts, reloads or interrupts is written whole";
    // {arguments, the reason given}
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-i", "-w"}, "-i and -w exclude each other"},
        {{"-w", "--who"}, "-w and --who exclude each other"},
        {{"-n", "5", "echo", "x"}, "-n goes with -i or -w"},
        {{"-u", "-i"}, "-u goes with -w"},
        {{"-x", "-i"}, "-x goes with a command or a script"},
        {{"-t", "3", "-w"}, "-t does not go with -w, which waits for ever"},
        {{"-i", "echo"}, "-i takes no command line: echo"},
        // An abbreviation is no option that acts.
        {{"--restart"}, "--restart is not taken for --restart-console" + kWhole},
        {{"--restart-console", "--co"}, "--co is not taken for --cold" + kWhole},
        {{"--interrupt-on-time"}, "--interrupt-on-time is not taken for --interrupt-on-timeout" + kWhole},
        {{"--rel"}, "--rel is not taken for --reload" + kWhole},
        {{"--warm"}, "--warm is not taken for --warm-reboot" + kWhole},
        {{"--warm-reboot", "--kex"}, "--kex is not taken for --kexec" + kWhole},
        {{"--kexec"}, "--kexec goes with --warm-reboot"},
        {{"--warm-reboot", "echo", "x"}, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {{"--warm-reboot", "--restart-console"}, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {{"--warm-reboot", "-w"}, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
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

} // namespace
