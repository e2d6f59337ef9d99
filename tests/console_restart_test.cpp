// SPDX-License-Identifier: Apache-2.0
// Tests of the console restarted under a running relay: warm through the library's warm-boot file, the switch and its
// data plane kept, or cold; what each library that refuses or fails a step of it leaves; the profile the console
// serves for each kind of start; who may ask; and what the clients connected meanwhile see.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../src/protocol/console_control.h"
#include "../src/relay/warm_note.h"
#include "relay_run.h"

namespace {

struct ConsoleRestart : RelayTest {
    std::string warm_file;

    void start(const std::vector<std::string> &env = {}, const std::vector<std::string> &options = {})
    {
        relay = start_relay(options, env);
        ASSERT_LT(relay.ended, 0) << read_file(relay.err);
        warm_file = relay.dir + "/warm-boot";
    }
    void start_warm(const std::vector<std::string> &env = {})
    {
        const std::string dir = make_temp_dir();
        relay = start_relay({"--warm-boot-file", dir + "/warm-boot"}, env, dir);
        ASSERT_LT(relay.ended, 0) << read_file(relay.err);
        warm_file = dir + "/warm-boot";
    }
    // The console's pid, as --who --json says it.
    std::string console_field(const std::string &field)
    {
        const std::string json = run_cmd(relay, {"--who", "--json"}).out;
        const std::string key = "\"" + field + "\":";
        const size_t at = json.find(key);
        if (at == std::string::npos)
            return "";
        const size_t from = at + key.size();
        if (json[from] == '"')
            return json.substr(from + 1, json.find('"', from + 1) - from - 1);
        return json.substr(from, json.find_first_of(",}", from) - from);
    }
    // Since when the data plane forwards, and its cold and warm starts, as the emulated shell says it.
    std::string data_plane()
    {
        return run_cmd(relay, {"dataplane"}).out;
    }
};

std::string since_of(const std::string &plane)
{
    return plane.substr(0, plane.find(", cold starts"));
}

TEST_F(ConsoleRestart, EachLibraryThatRefusesOrFailsAStepLeavesWhatItSays)
{
    struct Case {
        const char *library;
        std::vector<std::string> env; // the emulator's settings
        std::vector<std::string> asked;
        int status;        // of switch-console-cmd --restart-console
        std::string told;  // in what it says
        bool new_console;  // the console's pid changed
        std::string plane; // the data plane's starts after it; its start kept where they say a warm one
        std::string calls; // the steps of a warm shutdown the library was called for, in order
    };
    const std::vector<Case> cases = {
        {"planned restarts",
         {},
         {},
         0,
         ", the switch kept",
         true,
         "cold starts 1, warm starts 1",
         "get set remove uninitialize"},
        {"any restart",
         {"SAI_EMULATOR_RESTART_TYPE=any"},
         {},
         0,
         ", the switch kept",
         true,
         "cold starts 1, warm starts 1",
         "get set remove uninitialize"},
        // Refused before anything is removed: the same console serves on, the switch untouched.
        {"no restart type",
         {"SAI_EMULATOR_RESTART_TYPE=none"},
         {},
         2,
         "not restarted: the library cannot restart warm (SAI_SWITCH_ATTR_RESTART_TYPE is "
         "SAI_SWITCH_RESTART_TYPE_NONE); nothing was removed and the console runs on as before",
         false,
         "cold starts 1, warm starts 0",
         "get"},
        {"restart warm refused",
         {"SAI_EMULATOR_RESTART_WARM_STATUS=-5"},
         {},
         2,
         "not restarted: set_switch_attribute(SAI_SWITCH_ATTR_RESTART_WARM, true) returned status -5; nothing was "
         "removed",
         false,
         "cold starts 1, warm starts 0",
         "get set"},
        {"a table without the entries",
         {"SAI_EMULATOR_SWITCH_TABLE=create-only"},
         {},
         2,
         "not restarted: the library's switch table has no get_switch_attribute",
         false,
         "cold starts 1, warm starts 0",
         ""},
        // Failed from remove_switch on: the switch is the library's to let go, and comes up cold.
        {"remove_switch fails",
         {"SAI_EMULATOR_REMOVE_STATUS=-3"},
         {},
         1,
         "console restarted cold: pid ",
         true,
         "cold starts 1, warm starts 0",
         "get set remove"},
        // The warm start fails: cold at once, so that the switch comes up rather than not.
        {"the warm start fails",
         {"SAI_EMULATOR_WARM_START_STATUS=-1"},
         {},
         1,
         ", the switch brought up again (the warm start failed",
         true,
         "cold starts 1, warm starts 0",
         "get set remove uninitialize"},
        // Cold, on purpose.
        {"asked cold", {}, {"--cold"}, 0, ", the switch brought up again", true, "cold starts 1, warm starts 0", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.library);
        std::vector<std::string> env = c.env;
        const std::string trace_dir = make_temp_dir(), trace = trace_dir + "/trace";
        env.push_back("SAI_EMULATOR_TRACE=" + trace);
        start_warm(env);
        const std::string before = data_plane(), pid = console_field("console_pid");
        std::vector<std::string> args = {"--restart-console"};
        args.insert(args.end(), c.asked.begin(), c.asked.end());
        const ConsoleRun run = run_cmd(relay, args);
        EXPECT_EQ(run.exit_status, c.status) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.told), std::string::npos) << run.out << run.err;
        EXPECT_EQ(console_field("console_pid") != pid, c.new_console);
        const std::string after = data_plane();
        EXPECT_NE(after.find(c.plane), std::string::npos) << after;
        const bool kept = c.plane.find("warm starts 1") != std::string::npos || !c.new_console;
        EXPECT_EQ(since_of(after) == since_of(before), kept) << before << after;
        EXPECT_EQ(console_field("console_start"), c.plane.find("warm starts 1") != std::string::npos ? "warm" : "cold");
        std::string calls;
        for (const std::string &line : split_lines(read_file(trace)))
            for (const auto &[prefix, step] : std::vector<std::pair<std::string, std::string>>{
                     {"get_switch_attribute SAI_SWITCH_ATTR_RESTART_TYPE -> ", "get"},
                     {"set_switch_attribute SAI_SWITCH_ATTR_RESTART_WARM=true", "set"},
                     {"remove_switch switch_id=", "remove"},
                     {"sai_api_uninitialize", "uninitialize"}})
                if (line.rfind(prefix, 0) == 0)
                    calls += (calls.empty() ? "" : " ") + step;
        EXPECT_EQ(calls, c.calls);
        std::filesystem::remove_all(trace_dir);
        // The console serves whatever came of it, and the log says who asked and what came of it.
        EXPECT_EQ(run_cmd(relay, {"echo", "after"}).out, "after\n");
        EXPECT_NE(read_log(relay.log).find("relay: console restart by " + own_who()), std::string::npos);
        EXPECT_EQ(stop_relay(relay), 0) << read_file(relay.err);
        std::filesystem::remove_all(relay.dir);
    }
}

// Each start is counted by its kind, as the figures and --stats --json say them: a warm restart counted cold would
// fire the cold-start alert on every one.
TEST_F(ConsoleRestart, TheFiguresCountEachStartByItsKind)
{
    start_warm();
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(run_cmd(relay, {"--restart-console"}).exit_status, 0);
    const std::string json = run_cmd(relay, {"--stats", "--json"}).out;
    EXPECT_NE(json.find("\"console_starts_cold\":1,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"console_starts_warm\":2,"), std::string::npos) << json;
    EXPECT_EQ(stop_relay(relay), 0);
}

// The library's state is written beside the file and renamed over it, never over the file in place: a reader, or a
// crash in the middle, finds the old state whole or the new (a file of its own each time, and none left beside it).
TEST_F(ConsoleRestart, TheStateIsWrittenBesideTheFileAndRenamedIntoPlace)
{
    start_warm();
    std::vector<ino_t> files;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(run_cmd(relay, {"--restart-console"}).exit_status, 0);
        struct stat written {};
        ASSERT_EQ(stat(warm_file.c_str(), &written), 0);
        files.push_back(written.st_ino);
        // Still there beside the new one, the old file is a file of its own: inode numbers are not reused meanwhile.
        ASSERT_EQ(link(warm_file.c_str(), (warm_file + ".kept" + std::to_string(i)).c_str()), 0);
    }
    EXPECT_NE(files[0], files[1]) << "the state was written over the file in place";
    EXPECT_FALSE(std::filesystem::exists(warm_file + ".new"));
    EXPECT_EQ(stop_relay(relay), 0);
}

// ... and synced before it is renamed there, so that a power cut after the rename finds the new state, not an empty
// file under its name; the relay's note is written only after it. What a process syncs and renames is recorded by a
// preloaded library, as nothing short of a power cut shows it otherwise.
TEST_F(ConsoleRestart, TheStateIsSyncedBeforeItIsRenamedIntoPlaceAndNotedAfter)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime must come first in the programs' libraries, before any preloaded one";
#endif
    const std::string dir = make_temp_dir(), trace = dir + "/sync-trace";
    start_warm({std::string("LD_PRELOAD=") + SYNC_TRACE_LIBRARY, "SYNC_TRACE=" + trace});
    ASSERT_EQ(run_cmd(relay, {"--restart-console"}).exit_status, 0);
    const std::vector<std::string> steps = split_lines(read_file(trace));
    auto at = [&steps](const std::string &step) { return std::find(steps.begin(), steps.end(), step) - steps.begin(); };
    const long synced = at("fsync " + warm_file + ".new"), renamed = at("rename " + warm_file + ".new " + warm_file),
               noted = at("rename " + relay::note_path(warm_file) + ".new " + relay::note_path(warm_file));
    const long none = static_cast<long>(steps.size());
    EXPECT_LT(renamed, none) << read_file(trace);
    EXPECT_LT(synced, renamed) << "the state was not synced before its rename:\n" << read_file(trace);
    EXPECT_LT(renamed, noted) << read_file(trace);
    EXPECT_LT(noted, none) << read_file(trace);
    EXPECT_EQ(stop_relay(relay), 0);
    std::filesystem::remove_all(dir);
}

// A warm-boot file the library cannot take whole fails the warm start, and the console says so by its exit status
// before it prompts; a whole one keeps the data plane as it was when the file was written (at the first restart).
TEST_F(ConsoleRestart, AWarmStartTakesOnlyAWholeFileOfItsOwnLayout)
{
    start_warm();
    ASSERT_EQ(run_cmd(relay, {"--restart-console"}).exit_status, 0);
    EXPECT_EQ(stop_relay(relay), 0);
    const std::string whole = read_file(warm_file);
    ASSERT_FALSE(whole.empty());
    struct Case {
        const char *file;
        std::string bytes; // "" for no file at all
        int status;        // the console's
        std::string trace; // what the library says of it
        std::vector<std::string> env = {};
        std::string result = "Result: api query 0, create_switch=-1\n";
    };
    std::string other_layout = whole;
    other_layout[20] ^= 1;
    std::string flipped = whole;
    flipped[whole.size() / 2] ^= 0x40;
    const std::vector<Case> cases = {
        {"whole", whole, 0, "data plane kept: warm start 1"},
        {"missing", "", relay::kWarmStartFailed, "error: warm-boot file "},
        {"cut short", whole.substr(0, whole.size() - 3), relay::kWarmStartFailed, "is cut short"},
        {"longer", whole + "x", relay::kWarmStartFailed, "is too long"},
        {"another layout", other_layout, relay::kWarmStartFailed, "is not of layout"},
        {"a byte changed", flipped, relay::kWarmStartFailed, "is not of layout"},
        // A library that says its initialise failed has not brought the switch up, whatever create_switch says.
        {"whole, but sai_api_initialize failed",
         whole,
         relay::kWarmStartFailed,
         "sai_api_initialize -> -1",
         {"SAI_EMULATOR_INIT_STATUS=-1"},
         "Result: api query 0, create_switch=0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string dir = make_temp_dir(), file = dir + "/warm-boot";
        if (!c.bytes.empty())
            std::ofstream(file, std::ios::binary) << c.bytes;
        ConsoleOptions options{"dataplane\n"};
        options.env = {std::string(relay::kWarmBootFileVariable) + "=" + file,
                       std::string(relay::kBootTypeVariable) + "=1"};
        options.env.insert(options.env.end(), c.env.begin(), c.env.end());
        const ConsoleRun run = run_console(options);
        EXPECT_EQ(run.exit_status, c.status) << run.out << run.err;
        EXPECT_TRUE(std::any_of(run.trace.begin(), run.trace.end(), [&c](const std::string &line) {
            return line.find(c.trace) != std::string::npos;
        })) << c.trace;
        if (c.status != 0) {
            // Nothing after the result line: no banner, no prompt, nothing read.
            EXPECT_EQ(run.out, c.result);
            EXPECT_NE(run.err.find("the warm start failed"), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.out.find("cold starts 1, warm starts 1"), std::string::npos) << run.out;
        }
        std::filesystem::remove_all(dir);
    }
}

TEST(WarmNote, ReadsBackOnlyTheNoteItWrote)
{
    const relay::WarmNote note{4242, 0x0123456789abcdefull, "8d5f3c1e-0b6a-4c2e-9f1d-2a7b3c4d5e6f", 1798971771470,
                               "alice(1000)#3"};
    const std::string text = relay::note_text(note);
    // A relay before warm reboots were known wrote the size and the checksum alone.
    const std::string first = "switch-console warm-boot note 1\nsize 4242\nfnv1a64 0123456789abcdef\n";
    // {the text, whether it is a note, the boot it names}
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {text, true, note.boot_id},
        {first, true, ""},
        {text.substr(0, text.size() - 1), false, ""},              // cut short
        {text.substr(0, text.find("by ")), false, ""},             // cut at a line's start
        {text + "more\n", false, ""},                              // more after it
        {"another note 1\n" + text.substr(32), false, ""},         // another heading
        {first.substr(0, 31) + "2" + first.substr(32), false, ""}, // the second layout's heading, the first's lines
        {"", false, ""},
    };
    for (const auto &[given, is_note, boot] : cases) {
        relay::WarmNote read;
        EXPECT_EQ(relay::read_note(given, &read), is_note) << given;
        if (is_note) {
            EXPECT_EQ(read.size, note.size);
            EXPECT_EQ(read.checksum, note.checksum);
            EXPECT_EQ(read.boot_id, boot);
            EXPECT_EQ(read.by, boot.empty() ? "" : note.by);
            EXPECT_EQ(read.at_utc_ms, boot.empty() ? 0 : note.at_utc_ms);
        }
    }
    // What is noted of who asked stays on its line, whatever the name holds.
    relay::WarmNote odd = note;
    odd.by = "eve\nsize 1\n";
    relay::WarmNote read;
    ASSERT_TRUE(relay::read_note(relay::note_text(odd), &read)) << relay::note_text(odd);
    EXPECT_EQ(read.by, "eve?size?1?");
    EXPECT_EQ(read.size, note.size);
    // 64-bit FNV-1a, as published.
    EXPECT_EQ(relay::checksum_of(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(relay::checksum_of("a"), 0xaf63dc4c8601ec8cull);
}

TEST(WarmNote, AllowsOneWarmStartOfTheFileItDescribesAndIsTakenAwayWhateverItSays)
{
    struct Case {
        const char *what;
        bool note;           // a note is written of the file as it is
        std::string changed; // then the file is made this ("" for unchanged)
        bool remove_file;
        bool warm;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"the file as noted", true, "", false, true, "is whole, as its note says"},
        {"a file without a note", false, "", false, false, "no note says the warm-boot file is whole"},
        {"no file and no note", false, "", true, false, "there is no warm-boot file, and no note"},
        {"a byte changed", true, "the state, changeD", false, false, "is not the one its note describes"},
        {"longer", true, "the state, changed and more", false, false, "is not the one its note describes"},
        {"cut short", true, "the state", false, false, "is not the one its note describes"},
        {"a note without a file", true, "", true, false, "a note is there, but no warm-boot file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = make_temp_dir(), file = dir + "/warm-boot";
        std::ofstream(file, std::ios::binary) << "the state, changed";
        if (c.note) {
            ASSERT_EQ(relay::write_note(file), "");
        }
        if (!c.changed.empty())
            std::ofstream(file, std::ios::binary) << c.changed;
        if (c.remove_file)
            std::filesystem::remove(file);
        std::string why;
        EXPECT_EQ(relay::take_note(file, &why), c.warm);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_FALSE(std::filesystem::exists(relay::note_path(file)));
        // Once only.
        EXPECT_FALSE(relay::take_note(file, &why));
        std::filesystem::remove_all(dir);
    }
}

// A library stuck in its warm shutdown holds nobody for longer than --restart-timeout: the console is killed and
// started cold, said in the log and on standard error (the journal), and the line waiting runs on the new console.
TEST_F(ConsoleRestart, AShutdownStuckPastTheTimeoutIsKilledAndTheConsoleStartsCold)
{
    const std::string dir = make_temp_dir();
    // At the restart remove_switch takes 3 s, past the relay's bound.
    relay = start_relay({"--warm-boot-file", dir + "/warm-boot", "--restart-timeout", "1"},
                        {"SAI_EMULATOR_REMOVE_MS=3000"}, dir);
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    warm_file = dir + "/warm-boot";
    const std::string since = since_of(data_plane());
    ConsoleRun restart, waiting;
    std::thread restarting([&] { restart = run_cmd(relay, {"-t", "10", "--restart-console"}, "", 30); });
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("asked to shut down warm") != std::string::npos; }));
    std::thread behind([&] { waiting = run_cmd(relay, {"-t", "20", "echo", "waited"}); });
    restarting.join();
    behind.join();
    // Exit 1: restarted, but cold.
    EXPECT_EQ(restart.exit_status, 1) << restart.out << restart.err;
    EXPECT_NE(restart.err.find("console restarted cold: pid "), std::string::npos) << restart.out << restart.err;
    EXPECT_NE(restart.err.find("its shutdown did not end within 1 s (--restart-timeout): the console was killed"),
              std::string::npos)
        << restart.err;
    EXPECT_EQ(waiting.out, "waited\n") << waiting.err;
    EXPECT_EQ(waiting.exit_status, 0);
    EXPECT_NE(since_of(data_plane()), since) << "the switch was not brought up again: " << data_plane();
    EXPECT_NE(read_file(relay.err).find("did not end within 1 s"), std::string::npos) << read_file(relay.err);
    EXPECT_FALSE(std::filesystem::exists(relay::note_path(warm_file)));
    EXPECT_EQ(stop_relay(relay), 0);
}

// A relay that starts where one before was killed between a console's warm shutdown and the next console's start
// finds the note it left: the console starts warm on a state noted whole, and cold on any other, saying why.
TEST_F(ConsoleRestart, ARelayStartsTheConsoleWarmOnlyOnAStateNotedWhole)
{
    start_warm();
    ASSERT_EQ(run_cmd(relay, {"--restart-console"}).exit_status, 0);
    // The note allowed that warm start and was taken away.
    EXPECT_FALSE(std::filesystem::exists(relay::note_path(warm_file)));
    const std::string since = since_of(data_plane());
    EXPECT_EQ(stop_relay(relay), 0);
    const std::string whole = read_file(warm_file);
    ASSERT_FALSE(whole.empty());
    // {what the note says of the file, whether the console starts warm, what the log says}
    const std::vector<std::tuple<const char *, bool, std::string>> cases = {
        {"the file as it is", true, "relay: start: the console " + Programs().console},
        {"a file one byte longer", false,
         "the console starts cold: the warm-boot file is not the one its note describes"},
    };
    for (const auto &[what, warm, said] : cases) {
        SCOPED_TRACE(what);
        std::ofstream(warm_file, std::ios::binary) << whole;
        std::string noted = whole;
        if (!warm)
            noted += "x";
        std::ofstream(relay::note_path(warm_file)) << relay::note_text({noted.size(), relay::checksum_of(noted)});
        relay = start_relay({"--warm-boot-file", warm_file}, {}, relay.dir);
        ASSERT_LT(relay.ended, 0) << read_file(relay.err);
        EXPECT_EQ(console_field("console_start"), warm ? "warm" : "cold");
        const std::string plane = data_plane();
        if (warm)
            EXPECT_EQ(since_of(plane), since) << plane;
        else
            EXPECT_NE(since_of(plane), since) << plane;
        const std::string log = read_log(relay.log);
        EXPECT_NE(log.find(said), std::string::npos) << log;
        if (warm) {
            EXPECT_NE(log.find(", warm: the warm-boot file is whole, as its note says"), std::string::npos) << log;
        }
        EXPECT_FALSE(std::filesystem::exists(relay::note_path(warm_file)));
        EXPECT_EQ(stop_relay(relay), 0);
    }
}

TEST_F(ConsoleRestart, TheProfileNamesTheWarmBootFileOnlyUnderARelayThatKeepsOne)
{
    // The bare console: the one pair, as ever.
    ConsoleOptions bare{"profile\n"};
    const ConsoleRun run = run_console(bare);
    EXPECT_EQ(run.out, console_start() + kPrompt + "SAI_INIT_CONFIG_FILE=config.bcm\n" + kPrompt);
    // Under a relay without the setting, the same; under one with it, cold at first and warm after a restart.
    start();
    EXPECT_EQ(run_cmd(relay, {"profile"}).out, "SAI_INIT_CONFIG_FILE=config.bcm\n");
    EXPECT_EQ(stop_relay(relay), 0);
    std::filesystem::remove_all(relay.dir);
    start_warm();
    const std::string pairs = "SAI_INIT_CONFIG_FILE=config.bcm\nSAI_WARM_BOOT_READ_FILE=" + warm_file +
                              "\nSAI_WARM_BOOT_WRITE_FILE=" + warm_file + "\n";
    EXPECT_EQ(run_cmd(relay, {"profile"}).out, "SAI_BOOT_TYPE=0\n" + pairs);
    ASSERT_EQ(run_cmd(relay, {"--restart-console"}).exit_status, 0);
    EXPECT_EQ(run_cmd(relay, {"profile"}).out, "SAI_BOOT_TYPE=1\n" + pairs);
    // The library never sees the relay's settings themselves.
    EXPECT_EQ(run_cmd(relay, {"getenv", relay::kControlVariable}).out,
              std::string(relay::kControlVariable) + " is not set\n");
    EXPECT_EQ(stop_relay(relay), 0);
}

TEST_F(ConsoleRestart, ARefusalLeavesTheConsoleUntouched)
{
    // Without a warm-boot file only a cold restart can be had.
    start();
    const std::string pid = console_field("console_pid");
    ConsoleRun run = run_cmd(relay, {"--restart-console"});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.err.find("the relay has no warm-boot file (--warm-boot-file): only --cold can restart the console"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(console_field("console_pid"), pid);
    EXPECT_EQ(stop_relay(relay), 0);
    std::filesystem::remove_all(relay.dir);

    // A command that outlives the asker's time is never cut: the restart is given up, 124, the console the same.
    start_warm();
    const std::string running_pid = console_field("console_pid");
    ConsoleRun slow;
    std::thread running([&] { slow = run_cmd(relay, {"sleep", "1500", "slept whole"}); });
    ASSERT_TRUE(
        wait_until([&] { return read_log(relay.log).find("] sleep 1500 slept whole\n") != std::string::npos; }));
    run = run_cmd(relay, {"-t", "0.3", "--restart-console"});
    running.join();
    EXPECT_EQ(run.exit_status, 124) << run.err;
    EXPECT_NE(run.err.find("not restarted: the console was not at rest in time"), std::string::npos) << run.err;
    EXPECT_EQ(slow.out, "slept whole\n");
    EXPECT_EQ(console_field("console_pid"), running_pid);
    EXPECT_NE(data_plane().find("warm starts 0"), std::string::npos);
    // Given time, the same restart waits for the command and goes ahead.
    std::thread again([&] { slow = run_cmd(relay, {"sleep", "500", "slept again"}); });
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("] sleep 500 slept again\n") != std::string::npos; }));
    run = run_cmd(relay, {"-t", "30", "--restart-console"});
    again.join();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(slow.out, "slept again\n");
    EXPECT_EQ(stop_relay(relay), 0);
}

// A client that would keep the console busy to the end of its lines is paused between two of them for the restart,
// and goes on, exactly, on the new console: the restart waits for the line running and no more. The restart is
// asked while the console is inside a subshell of the client's, so that it cannot have come before.
TEST_F(ConsoleRestart, AClientThatKeepsTheConsoleBusyPausesForTheRestartAndGoesOnExactly)
{
    start_warm();
    constexpr int kAfter = 60000;
    int fd = connect_to(relay.socket);
    std::string before, expected;
    for (int i = 0; i < 100; ++i) {
        relay::append_frame(before, relay::kCommand, "echo line-" + std::to_string(i));
        expected += "line-" + std::to_string(i) + "\n";
    }
    relay::append_frame(before, relay::kCommand, "bsh");
    expected += "bsh> bsh: in\nbsh> bsh: back to the diagnostic shell\n";
    std::string after;
    for (const char *line : {"in", "exit"})
        relay::append_frame(after, relay::kCommand, line);
    for (int i = 0; i < kAfter; ++i) {
        relay::append_frame(after, relay::kCommand, "echo after-" + std::to_string(i));
        expected += "after-" + std::to_string(i) + "\n";
    }
    std::string got;
    std::atomic<bool> in_subshell{false};
    // A stall ends the read instead of the test's run.
    timeval patience{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    std::thread reading([&] {
        for (int prompts = 0; prompts < 101 + kAfter;) {
            const Frame frame = read_frame(fd);
            if (frame.type == 0)
                return;
            prompts += frame.type == relay::kPrompt;
            if (frame.type == relay::kOutput)
                got += frame.payload;
            if (got.size() >= 5 && got.compare(got.size() - 5, 5, "bsh> ") == 0)
                in_subshell = true;
        }
    });
    ConsoleRun run;
    std::thread restarting;
    bool going = send(fd, before.data(), before.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(before.size()) &&
                 wait_until([&] { return in_subshell.load(); });
    if (going) {
        restarting = std::thread([&] { run = run_cmd(relay, {"-t", "60", "--restart-console"}, "", 90); });
        going = wait_until(
            [&] { return read_log(relay.log).find("warm, once the console is at rest") != std::string::npos; });
    }
    going = going && send(fd, after.data(), after.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(after.size());
    // Whatever went wrong, every thread ends before the test does.
    if (!going)
        shutdown(fd, SHUT_RDWR);
    if (restarting.joinable())
        restarting.join();
    reading.join();
    close(fd);
    ASSERT_TRUE(going) << "the client's lines could not be sent, or the restart was not asked: " << run.err;
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(got == expected) << "the client's output is not its lines' answers, each once, in order";
    // The restart came between the client's lines, not after them.
    const std::string log = read_file(relay.log);
    EXPECT_LT(log.find(", warm: the switch kept"), log.find(" out after-" + std::to_string(kAfter - 1) + "\n"));
    EXPECT_EQ(stop_relay(relay), 0);
}

TEST_F(ConsoleRestart, OnlyRootAndTheAdminGroupMayRestartIt)
{
    Nobody nobody;
    std::string why;
    if (!nobody_can_run(&nobody, &why))
        GTEST_SKIP() << why;
    const std::string &dir = nobody.dir, &name = nobody.group;
    const Programs &programs = nobody.programs;
    struct Case {
        const char *role;
        std::vector<std::string> options; // uid 65534 is in group 65534 alone
        int status;
        std::string told;
    };
    const std::vector<Case> cases = {
        {"the group", {"--group", name}, 2, "only root may restart the console"},
        {"the group, with an admin group",
         {"--group", name, "--admin-group", "root"},
         2,
         "only root and members of root may restart the console"},
        {"watch group", {"--watch-group", name}, 2, "only root may restart the console"},
        {"admin group", {"--admin-group", name}, 0, "console restarted cold"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.role);
        relay = start_relay(c.options, {}, dir);
        ASSERT_LT(relay.ended, 0) << read_file(relay.err);
        const std::string pid = console_field("console_pid");
        const ConsoleRun run = as_nobody(relay, programs, {"--restart-console", "--cold"});
        EXPECT_EQ(run.exit_status, c.status) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.told), std::string::npos) << run.out << run.err;
        EXPECT_EQ(console_field("console_pid") == pid, c.status != 0);
        if (c.status != 0) {
            EXPECT_NE(read_log(relay.log).find("relay: refused nobody(65534): restarting the console"),
                      std::string::npos);
        }
        EXPECT_EQ(stop_relay(relay), 0);
    }
}

// Sessions and watchers connected across a restart are told once and go on; lines sent meanwhile run on the new
// console.
TEST_F(ConsoleRestart, SessionsAndWatchersAreToldOnceAndGoOn)
{
    start_warm();
    int session = connect_to(relay.socket);
    ASSERT_EQ(attach_session(session).type, relay::kPrompt);
    int watcher = connect_to(relay.socket);
    send_frame(watcher, relay::kWatch);
    // And one as a person runs it, which says the notice as its own.
    RunningCmd watching(relay.dir, {"-s", relay.socket, "-w"});
    ASSERT_TRUE(wait_until([&] { return count_of(read_log(relay.log), "relay: watch ") == 2; }));
    const ConsoleRun run = run_cmd(relay, {"--restart-console"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    send_frame(session, relay::kCommand, "echo on the new console");
    // The session: the notice, then its answer and the prompt, nothing of the console's start.
    Frame frame = read_frame(session);
    EXPECT_EQ(frame.type, relay::kNotice);
    EXPECT_EQ(frame.payload, run.out.substr(0, run.out.size() - 1));
    EXPECT_TRUE(wait_until([&] {
        return read_file(watching.err).find("switch-console-cmd: " + run.out) != std::string::npos;
    })) << read_file(watching.err);
    EXPECT_EQ(read_response(session), "on the new console\n");
    // The watcher: the new console's start, as it sees all the console prints, and one notice.
    std::string watched;
    size_t notices = 0;
    while (watched.find("on the new console\n") == std::string::npos) {
        frame = read_frame(watcher);
        ASSERT_NE(frame.type, 0);
        notices += frame.type == relay::kNotice;
        if (frame.type == relay::kOutput)
            watched += frame.payload;
    }
    EXPECT_EQ(notices, 1u);
    EXPECT_NE(watched.find("Result: api query 0, create_switch=0\n"), std::string::npos) << watched;
    close(session);
    close(watcher);
    EXPECT_EQ(stop_relay(relay), 0);
}

// A session that attaches while the restarted console comes up is shown its first prompt, as one attached before is
// shown its own (seen once in the warm-restart stress beside a busy loop per processor: a session waited for ever).
TEST_F(ConsoleRestart, ASessionAttachedWhileTheNewConsoleComesUpIsShownItsFirstPrompt)
{
    // The switch's bring-up takes a second and a half, at each start.
    start_warm({"SAI_EMULATOR_CREATE_MS=1500"});
    ASSERT_EQ(run_cmd(relay, {"echo", "up"}).out, "up\n");
    ConsoleRun restart;
    std::thread restarting([&] { restart = run_cmd(relay, {"-t", "20", "--restart-console"}, "", 40); });
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find(", warm: the switch kept") != std::string::npos; }));
    int session = connect_to(relay.socket);
    send_frame(session, relay::kAttach, "0");
    Frame first;
    std::string told;
    do {
        read_response(session, &first);
        told += first.type == relay::kNotice ? first.payload + "\n" : "";
    } while (first.type == relay::kNotice);
    restarting.join();
    EXPECT_EQ(restart.exit_status, 0) << restart.err;
    EXPECT_EQ(first.type, relay::kPrompt) << "told: " << told;
    // The restart's notice may come after that prompt: it is passed over.
    send_frame(session, relay::kCommand, "echo on the new console");
    Frame ended;
    EXPECT_EQ(read_own_answer(session, &ended), "on the new console\n");
    close(session);
    EXPECT_EQ(stop_relay(relay), 0);
}

// A relay whose program was replaced (systemctl reload, as an upgrade does first) still asks the console it carried.
TEST_F(ConsoleRestart, ARelayReplacedInPlaceRestartsTheConsoleItCarried)
{
    std::string why;
    if (!relay_can_replace_itself(&why))
        GTEST_SKIP() << why;
    start_warm();
    const ConsoleRun reload = run_cmd(relay, {"--reload"});
    ASSERT_EQ(reload.exit_status, 0) << reload.err;
    const ConsoleRun run = run_cmd(relay, {"-t", "10", "--restart-console"}, "", 20);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find(", the switch kept"), std::string::npos) << run.out;
    EXPECT_NE(data_plane().find("warm starts 1"), std::string::npos);
    EXPECT_EQ(stop_relay(relay), 0);
}

// --who says the console's kind of start and what of it was replaced on disk since it started.
TEST_F(ConsoleRestart, WhoSaysWhenTheConsolesProgramWasReplacedOnDisk)
{
    if (!std::string(SWITCH_CONSOLE_EMULATOR).empty())
        GTEST_SKIP() << "under qemu-user the console's program in /proc is qemu";
    const std::string dir = make_temp_dir();
    const std::string program = dir + "/switch-console";
    std::filesystem::copy_file(SWITCH_CONSOLE_PATH, program);
    Programs programs;
    programs.console = program;
    relay = start_relay({"--warm-boot-file", dir + "/warm-boot"}, {}, dir, -1, programs);
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    EXPECT_EQ(console_field("console_start"), "cold");
    EXPECT_EQ(console_field("console_replaced"), "");
    // An upgrade puts a new file in the old one's place.
    std::filesystem::remove(program);
    std::filesystem::copy_file(SWITCH_CONSOLE_PATH, program);
    EXPECT_EQ(console_field("console_replaced"), "program " + program);
    // ... and the figures say a restart is due, so that Prometheus lists the switches that need one.
    auto restart_due = [&]() -> std::string {
        const std::string stats = run_cmd(relay, {"--stats", "--json"}).out;
        if (stats.find("\"restart_due\":true") != std::string::npos)
            return "due";
        return stats.find("\"restart_due\":false") != std::string::npos ? "not due" : stats;
    };
    EXPECT_EQ(restart_due(), "due");
    // The restart names what it took in, to the asker and in the log.
    const ConsoleRun restart = run_cmd(relay, {"--restart-console"});
    ASSERT_EQ(restart.exit_status, 0) << restart.err;
    EXPECT_NE(restart.out.find(", the switch kept; taken in: program " + program + "\n"), std::string::npos)
        << restart.out;
    EXPECT_NE(read_log(relay.log).find("; taken in: program " + program), std::string::npos);
    EXPECT_EQ(console_field("console_replaced"), "");
    EXPECT_EQ(restart_due(), "not due");
    EXPECT_EQ(console_field("console_start"), "warm");
    EXPECT_EQ(stop_relay(relay), 0);
}

} // namespace
