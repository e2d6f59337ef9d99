// SPDX-License-Identifier: Apache-2.0
// Black-box tests of switch-console-relay's log: every command with its uid, an audit trail that output cannot
// forge, kept when it cannot be written, and reopened on SIGHUP.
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
