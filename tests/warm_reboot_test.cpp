// SPDX-License-Identifier: Apache-2.0
// Tests of the host's warm reboot as the relay and its client see it, systemd played by a stand-in systemctl that
// says what it was asked: the console shut down warm and its state noted before systemd is asked, what every client
// is told, the next start warm from that note once, and every way a reboot is refused or fails leaving the console
// serving.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/relay/warm_note.h"
#include "relay_run.h"

namespace {

struct WarmReboot : RelayTest {
    std::string dir, warm_file, asked, refuse;

    void SetUp() override
    {
        dir = make_temp_dir();
        warm_file = dir + "/warm-boot";
        asked = dir + "/asked";
        refuse = dir + "/refuse";
        // Says what it was asked; refuses, as systemd can, while the file refuse is there.
        std::ofstream(dir + "/systemctl") << "#!/bin/sh\necho \"$@\" >>'" << asked << "'\nif [ -e '" << refuse
                                          << "' ]; then echo 'Failed to reboot: the job was refused' >&2; exit 1; "
                                             "fi\n";
        std::filesystem::permissions(dir + "/systemctl", std::filesystem::perms::owner_all);
    }
    // A relay on the stand-in, its emulated chip keeping its data plane in a file of its own, as a chip outlives its
    // host.
    void start(const std::vector<std::string> &env = {}, const std::vector<std::string> &options = {})
    {
        std::vector<std::string> all = {"--warm-boot-file", warm_file, "--systemctl", dir + "/systemctl"};
        all.insert(all.end(), options.begin(), options.end());
        std::vector<std::string> environment = {"SAI_EMULATOR_DATAPLANE=" + dir + "/chip/plane"};
        environment.insert(environment.end(), env.begin(), env.end());
        relay = start_relay(all, environment, dir);
        ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    }
    std::string console_field(const std::string &field)
    {
        const std::string json = run_cmd(relay, {"--who", "--json"}).out;
        const nlohmann::json who = nlohmann::json::parse(json.substr(0, json.find('\n')), nullptr, false);
        return who.is_object() && who.contains(field) ? who[field].dump() : "";
    }
    std::string data_plane()
    {
        return run_cmd(relay, {"dataplane"}).out;
    }
    void TearDown() override
    {
        relay.dir.clear();
        RelayTest::TearDown();
        std::filesystem::remove_all(dir);
    }
};

std::string since_of(const std::string &plane)
{
    return plane.substr(0, plane.find(", cold starts"));
}

nlohmann::json object_of(const std::string &line)
{
    return nlohmann::json::parse(line, nullptr, false);
}

// The whole reboot: a command running when it is asked ends first, the state is noted whole before systemd is asked,
// a line that came meanwhile ends not run with the reason, a watcher is told, the relay ends; the next start is warm
// on that note (the data plane's start kept, how long the chip went without its host said) and the one after cold.
TEST_F(WarmReboot, TheNextStartIsWarmOnceAndEveryClientIsToldWhy)
{
    start();
    const std::string since = since_of(data_plane());
    ASSERT_NE(since, "") << data_plane();
    RunningCmd watcher(dir, {"-s", relay.socket, "-w"});
    ASSERT_TRUE(wait_until([&] { return run_cmd(relay, {"--who"}).out.find("watcher") != std::string::npos; }));
    ConsoleRun running, waiting, reboot;
    std::thread runs([&] { running = run_cmd(relay, {"-t", "30", "sleep", "1500", "ran to its end"}); });
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("sleep 1500") != std::string::npos; }));
    std::thread reboots([&] { reboot = run_cmd(relay, {"--warm-reboot"}); });
    ASSERT_TRUE(
        wait_until([&] { return read_log(relay.log).find("once the console is at rest") != std::string::npos; }));
    std::thread waits([&] { waiting = run_cmd(relay, {"-t", "30", "echo", "never"}); });
    runs.join();
    reboots.join();
    waits.join();
    EXPECT_EQ(running.exit_status, 0) << running.err;
    EXPECT_EQ(running.out, "ran to its end\n");
    EXPECT_EQ(reboot.exit_status, 0) << reboot.out << reboot.err;
    EXPECT_NE(reboot.out.find("rebooting warm: the switch's state is saved and noted"), std::string::npos)
        << reboot.out;
    EXPECT_NE(reboot.out.find("systemd took the reboot (systemctl start reboot.target)"), std::string::npos)
        << reboot.out;
    EXPECT_EQ(read_file(asked), "--no-block --job-mode=replace-irreversibly start reboot.target\n");
    // Lines that came once the console was at rest were never written: not run, for the reboot.
    EXPECT_EQ(waiting.exit_status, 3) << waiting.out << waiting.err;
    EXPECT_EQ(waiting.out, "");
    EXPECT_NE(waiting.err.find("not run: the switch goes down for a warm reboot asked by"), std::string::npos)
        << waiting.err;
    EXPECT_EQ(wait_relay(relay), 0) << read_file(relay.err);
    // The watcher, told, waits for the service to come back, as it does across any restart.
    EXPECT_TRUE(wait_until([&] {
        return read_file(watcher.err).find("the switch goes down for a warm reboot") != std::string::npos;
    })) << read_file(watcher.err);
    // The note, written once the state was whole: this boot, when and who.
    relay::WarmNote note;
    ASSERT_TRUE(relay::read_note(read_file(relay::note_path(warm_file)), &note))
        << read_file(relay::note_path(warm_file));
    EXPECT_EQ(note.boot_id, relay::this_boot_id());
    EXPECT_NE(note.by.find(own_who()), std::string::npos) << note.by;
    EXPECT_GT(note.at_utc_ms, 0);

    // The host back: the console starts warm from the note, which is taken away.
    start();
    EXPECT_EQ(console_field("console_start"), "\"warm\"");
    const std::string plane = data_plane();
    EXPECT_EQ(since_of(plane), since) << plane;
    EXPECT_NE(plane.find("cold starts 1, warm starts 1"), std::string::npos) << plane;
    EXPECT_FALSE(std::filesystem::exists(relay::note_path(warm_file)));
    const std::string err = read_file(relay.err);
    EXPECT_NE(err.find("warm: the warm-boot file is whole, as its note says; the host was not rebooted since the "
                       "warm shutdown at "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("s without its host: from the warm shutdown to this console's first prompt"), std::string::npos)
        << err;
    const std::string counted = run_cmd(relay, {"--stats"}).out;
    EXPECT_NE(counted.find("(cold starts 0, warm 1)"), std::string::npos) << counted;
    EXPECT_EQ(stop_relay(relay), 0);

    // Used once: the start after it is cold, and says why.
    start();
    EXPECT_EQ(console_field("console_start"), "\"cold\"");
    EXPECT_NE(since_of(data_plane()), since);
    EXPECT_NE(read_file(relay.err).find("the console starts cold: no note says the warm-boot file is whole"),
              std::string::npos)
        << read_file(relay.err);
    EXPECT_EQ(stop_relay(relay), 0);
}

// The chip lost power while the host was down (its file gone): the warm start fails and the console is started cold
// at once by the same relay, which says so; the note was used, so the start after is cold too.
TEST_F(WarmReboot, AWarmStartThatFailsAfterTheRebootComesUpCold)
{
    start();
    ASSERT_EQ(run_cmd(relay, {"--warm-reboot"}).exit_status, 0);
    ASSERT_EQ(wait_relay(relay), 0);
    std::filesystem::remove_all(dir + "/chip");
    start();
    ASSERT_TRUE(wait_until([&] { return console_field("console_start") == "\"cold\""; }));
    EXPECT_NE(data_plane().find("cold starts 1, warm starts 0"), std::string::npos) << data_plane();
    const std::string err = read_file(relay.err);
    EXPECT_NE(err.find("the console was started cold after its warm start failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("without its host"), std::string::npos) << err;
    EXPECT_EQ(run_cmd(relay, {"echo", "up"}).out, "up\n");
    EXPECT_EQ(stop_relay(relay), 0);
}

// Refused before anything is removed, nothing is rebooted and the same console serves on; a failure from the
// shutdown on starts the console at once, cold; systemd refusing the reboot starts it again warm. Each outcome is
// told apart by --json.
TEST_F(WarmReboot, NothingIsRebootedWhereTheLibraryOrSystemdRefuses)
{
    struct Case {
        const char *what;
        std::vector<std::string> env, args;
        bool systemd_refuses;
        int status;
        const char *result;
        std::string told;
        bool same_console, plane_kept;
        std::string systemd_asked;
    };
    std::vector<Case> cases = {
        {"a library without warm restarts",
         {"SAI_EMULATOR_RESTART_TYPE=none"},
         {},
         false,
         2,
         "refused",
         "not rebooted: the library cannot restart warm (SAI_SWITCH_ATTR_RESTART_TYPE is SAI_SWITCH_RESTART_TYPE_NONE)"
         "; nothing was removed",
         true,
         true,
         ""},
        {"SAI_SWITCH_ATTR_RESTART_WARM refused",
         {"SAI_EMULATOR_RESTART_WARM_STATUS=-5"},
         {},
         false,
         2,
         "refused",
         "not rebooted: set_switch_attribute(SAI_SWITCH_ATTR_RESTART_WARM, true) returned status -5; nothing was "
         "removed",
         true,
         true,
         ""},
        {"remove_switch fails",
         {"SAI_EMULATOR_REMOVE_STATUS=-1"},
         {},
         false,
         1,
         "failed",
         "not rebooted: console restarted cold: pid ",
         false,
         false,
         ""},
        {"systemd refuses the reboot",
         {},
         {},
         true,
         1,
         "failed",
         "(systemd did not take the reboot: systemctl start reboot.target exited with status 1: Failed to reboot: the "
         "job was refused)",
         false,
         true,
         "--no-block --job-mode=replace-irreversibly start reboot.target\n"},
    };
    // Where this machine has a kernel loaded for kexec, the relay would go on to ask for one.
    if (read_file("/sys/kernel/kexec_loaded") != "1\n")
        cases.push_back({"--kexec with no kernel loaded",
                         {},
                         {"--kexec"},
                         false,
                         2,
                         "refused",
                         "not rebooted: no kernel is loaded for kexec (/sys/kernel/kexec_loaded is not 1)",
                         true,
                         true,
                         ""});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(asked);
        if (c.systemd_refuses)
            std::ofstream(refuse) << "";
        else
            std::filesystem::remove(refuse);
        start(c.env);
        const std::string pid = console_field("console_pid"), plane = data_plane();
        std::vector<std::string> args = {"--json", "--warm-reboot"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ConsoleRun run = run_cmd(relay, args);
        EXPECT_EQ(run.exit_status, c.status) << run.out << run.err;
        const nlohmann::json told = object_of(run.out);
        ASSERT_TRUE(told.is_object()) << run.out;
        EXPECT_EQ(told["result"], c.result) << run.out;
        EXPECT_EQ(told["exit_status"], c.status) << run.out;
        EXPECT_NE(told["message"].get<std::string>().find(c.told), std::string::npos) << run.out;
        // Serving on, the switch kept or brought up again as the case says.
        EXPECT_EQ(run_cmd(relay, {"echo", "still here"}).out, "still here\n");
        EXPECT_EQ(console_field("console_pid") == pid, c.same_console);
        EXPECT_EQ(since_of(data_plane()) == since_of(plane), c.plane_kept) << plane << data_plane();
        EXPECT_EQ(std::filesystem::exists(asked) ? read_file(asked) : "", c.systemd_asked);
        EXPECT_FALSE(std::filesystem::exists(relay::note_path(warm_file)));
        EXPECT_EQ(stop_relay(relay), 0);
        std::filesystem::remove(dir + "/chip/plane");
    }
}

// A line the console runs when the reboot is asked holds it; -t bounds that wait alone: exit 124, nothing shut down.
TEST_F(WarmReboot, ABusyConsoleIsNotCutAndTheWaitIsBounded)
{
    start();
    const std::string pid = console_field("console_pid");
    ConsoleRun busy;
    std::thread runs([&] { busy = run_cmd(relay, {"-t", "30", "sleep", "3000", "done"}); });
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("sleep 3000") != std::string::npos; }));
    const ConsoleRun reboot = run_cmd(relay, {"-t", "0.5", "--json", "--warm-reboot"});
    runs.join();
    EXPECT_EQ(reboot.exit_status, 124) << reboot.out << reboot.err;
    EXPECT_EQ(object_of(reboot.out)["result"], "timed-out") << reboot.out;
    EXPECT_EQ(busy.out, "done\n");
    EXPECT_EQ(console_field("console_pid"), pid);
    EXPECT_FALSE(std::filesystem::exists(asked));
    EXPECT_EQ(stop_relay(relay), 0);
}

// Only root, the admin group and the relay's own user may ask; anyone else is refused, naming the right, and
// --json says not-allowed; with no relay, no-relay.
TEST_F(WarmReboot, OnlyRootAndTheAdminGroupMayAsk)
{
    Relay nowhere;
    nowhere.socket = dir + "/nothing-here.sock";
    const ConsoleRun none = run_cmd(nowhere, {"--json", "--warm-reboot"});
    EXPECT_EQ(none.exit_status, 2);
    EXPECT_EQ(object_of(none.out)["result"], "no-relay") << none.out;

    Nobody nobody;
    std::string why;
    if (!nobody_can_run(&nobody, &why))
        GTEST_SKIP() << why;
    std::filesystem::permissions(dir, std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                          ~std::filesystem::perms::group_write);
    // {options, exit status, result, what is said}
    const std::vector<std::tuple<std::vector<std::string>, int, std::string, std::string>> cases = {
        {{"--group", nobody.group}, 2, "not-allowed", "only root may reboot the switch warm"},
        {{"--group", nobody.group, "--admin-group", "root"},
         2,
         "not-allowed",
         "only root and members of root may reboot the switch warm"},
        {{"--admin-group", nobody.group}, 0, "rebooting", "systemd took the reboot"},
    };
    for (const auto &[options, status, result, told] : cases) {
        SCOPED_TRACE(told);
        start({}, options);
        const std::string pid = console_field("console_pid");
        const ConsoleRun run = as_nobody(relay, nobody.programs, {"--json", "--warm-reboot"});
        EXPECT_EQ(run.exit_status, status) << run.out << run.err;
        EXPECT_EQ(object_of(run.out)["result"], result) << run.out;
        EXPECT_NE(run.out.find(told), std::string::npos) << run.out;
        if (status != 0) {
            EXPECT_EQ(console_field("console_pid"), pid);
            EXPECT_NE(read_log(relay.log).find("relay: refused nobody(65534): a warm reboot"), std::string::npos);
            EXPECT_EQ(stop_relay(relay), 0);
        } else {
            EXPECT_EQ(wait_relay(relay), 0);
        }
    }
}

} // namespace
