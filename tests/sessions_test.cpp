// SPDX-License-Identifier: Apache-2.0
// Black-box tests of attached sessions, watchers and the list of who is connected, as switch-console-cmd gives them.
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
    EXPECT_EQ(read_file(watcher.err), "switch-console-relay: the console exited with status 0, the relay stopped by "
                                      "signal 15 (systemctl stop or restart)\n");
    EXPECT_EQ(kill(watcher.pid(), 0), 0) << "the watcher did not wait for the service";
    const std::string log = read_log(relay.log);
    EXPECT_NE(log.find("relay: watch " + own_who()), std::string::npos);
    EXPECT_EQ(count_of(log, "relay: attach " + own_who()), 2u);
    EXPECT_EQ(count_of(log, "relay: detach " + own_who()), 2u) << "the two sessions; the watcher went with the relay";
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
                          "\t(watcher|attached|command|listing)\t"
                          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z(\tsleep 2000 slept)?\n){4}");
    EXPECT_TRUE(std::regex_match(who.out, rows)) << who.out;
    // Mode by mode: the watcher and the session run nothing, the one-shot runs the sleep, and the list's own
    // connection is shown as listing.
    std::multiset<std::string> modes;
    std::istringstream listed(who.out.substr(who.out.find('\n') + 1));
    for (std::string row; std::getline(listed, row);) {
        const std::regex fields("[^\t]+\t[0-9]+\t([a-z]+)\t[^\t]+(\t(.*))?");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(row, match, fields)) << row;
        modes.insert(match[1].str() + (match[3].str().empty() ? "" : " " + match[3].str()));
    }
    EXPECT_EQ(modes, (std::multiset<std::string>{"attached", "command sleep 2000 slept", "listing", "watcher"}))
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

} // namespace
