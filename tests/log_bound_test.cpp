// SPDX-License-Identifier: Apache-2.0
// Tests of the log's bound: the budget that decides how much output is logged, the names and removal of rotated
// copies, and the log itself rotating and leaving output out without splitting or losing a record.
#include "relay/log.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "relay_run.h"
#include "relay/log_budget.h"
#include "relay/log_files.h"

namespace {

constexpr uint64_t kMiB = 1u << 20;

// A step of output against the budget of a 1 MiB bound: a burst of 64 KiB, 1 MiB an hour (about 291 bytes a
// second), logged again at 4 KiB in the bucket.
struct Step {
    long long at_ms;
    size_t size; // 0: a look at the clock alone (resume)
    size_t kept;
    bool cutting;
};

TEST(LogBudget, OutputIsLoggedUpToItsBurstThenAtItsRateAndCutUntilTheConsoleSlowsDown)
{
    const struct {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"within the burst, all of it", {{0, 1000, 1000, false}, {1, 64 * 1024 - 1000, 64 * 1024 - 1000, false}}},
        {"beyond the burst, its start", {{0, 100 * 1024, 64 * 1024, true}}},
        // Once cut, output that goes on faster than the rate stays cut, however long it lasts.
        {"a flood stays cut",
         {{0, 70 * 1024, 64 * 1024, true}, {10000, 4096, 0, true}, {20000, 4096, 0, true}, {25000, 2000, 0, true}}},
        // The bucket fills at the rate while cut output drains it: 10 s at about 291 bytes a second with 1000
        // printed meanwhile leaves less than 4 KiB.
        {"output slower than the rate but not quiet enough",
         {{0, 65 * 1024, 64 * 1024, true}, {10000, 1000, 0, true}, {10001, 0, 0, true}}},
        // Quiet for 14.1 s: 4 KiB in the bucket, and the output that follows is logged from its first byte.
        {"quiet long enough", {{0, 65 * 1024, 64 * 1024, true}, {14100, 10, 10, false}}},
        {"resumed by the clock alone", {{0, 65 * 1024, 64 * 1024, true}, {13000, 0, 0, true}, {14100, 0, 0, false}}},
        // After a pause it pays for what the pause earned, and no more than a burst.
        {"an hour's pause fills the bucket, no more",
         {{0, 64 * 1024, 64 * 1024, false}, {3600000 * 5LL, 65 * 1024, 64 * 1024, true}}},
        {"a second's worth", {{0, 64 * 1024, 64 * 1024, false}, {1000, 291, 291, false}, {1000, 1, 0, true}}},
        // A clock that goes back (a replaced relay's old reading) earns nothing and costs nothing.
        {"the clock going back", {{5000, 64 * 1024, 64 * 1024, false}, {4000, 1, 0, true}}},
    };
    for (const auto &c : cases) {
        relay::LogBudget budget(kMiB);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &step = c.steps[i];
            if (step.size == 0) {
                budget.resume(step.at_ms);
            } else {
                EXPECT_EQ(budget.take(step.size, step.at_ms), step.kept) << c.what << ", step " << i;
            }
            EXPECT_EQ(budget.cutting(), step.cutting) << c.what << ", step " << i;
        }
    }
}

TEST(LogBudget, SaysWhenAQuietConsoleIsLoggedAgain)
{
    relay::LogBudget budget(kMiB);
    EXPECT_EQ(budget.resumes_at(), -1);
    budget.take(65 * 1024, 1000);
    // 4 KiB at 1 MiB an hour: 14,063 ms after the cut.
    EXPECT_EQ(budget.resumes_at(), 1000 + 14063);
    EXPECT_FALSE(budget.resume(1000 + 14062));
    EXPECT_TRUE(budget.resume(1000 + 14063));
    EXPECT_EQ(budget.resumes_at(), -1);
}

TEST(LogBudget, OutputCostsWhatTheLogWritesForIt)
{
    // A line's record: "2026-12-24T19:40:07.123Z out " and its newline.
    constexpr uint64_t kLine = 30;
    const struct {
        const char *what;
        std::string bytes;
        bool line_open;
        uint64_t room;
        size_t taken;
        uint64_t cost;
    } cases[] = {
        {"a line", "abc\n", false, UINT64_MAX, 4, kLine + 3},
        {"the rest of a line begun", "abc\n", true, UINT64_MAX, 4, 3},
        {"the start of a line", "abc", false, UINT64_MAX, 3, kLine + 3},
        {"empty lines, each a record", "\n\n", false, UINT64_MAX, 2, 2 * kLine},
        {"a control byte, escaped", "\x01\n", false, UINT64_MAX, 2, kLine + 4},
        {"a backslash, doubled", "\\\n", false, UINT64_MAX, 2, kLine + 2},
        {"short lines take many times their bytes", "1\n2\n3\n", false, UINT64_MAX, 6, 3 * (kLine + 1)},
        // Within a room, whole bytes: the next line's first byte brings its record, which does not fit.
        {"a room for one line", "ab\ncd\n", false, kLine + 2 + kLine, 3, kLine + 2},
        {"no room", "ab\n", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        uint64_t cost = 0;
        EXPECT_EQ(relay::output_logged(c.bytes.data(), c.bytes.size(), c.line_open, c.room, &cost), c.taken) << c.what;
        EXPECT_EQ(cost, c.cost) << c.what;
    }
}

// A burst of short lines takes no more of the log than the budget allows: the log's bytes, not the console's.
TEST_F(RelayFixture, AFloodOfShortLinesTakesNoMoreOfTheLogThanItsBurst)
{
    relay = start_relay({"--log-max-bytes", "1M"});
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    const auto began = std::chrono::steady_clock::now();
    const ConsoleRun flood = run_cmd(relay, {"flood", "0", "30000"});
    ASSERT_EQ(flood.exit_status, 0) << flood.err;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count() /
        1000.0;
    stop_relay(relay);
    uint64_t output_records = 0;
    std::istringstream lines(read_file(relay.log));
    for (std::string line; std::getline(lines, line);)
        if (line.compare(24, 5, " out ") == 0 || line.compare(24, 6, " part ") == 0)
            output_records += line.size() + 1;
    // The burst (a sixteenth of the bound), what the rate earned while it ran (the bound an hour), and the start of
    // the command's output and of that between commands, which are logged whatever the rate (256 bytes each, a
    // record a byte at most).
    const uint64_t allowed = kMiB / 16 + static_cast<uint64_t>(seconds * kMiB / 3600 + 1) + 2 * 256 * 31;
    EXPECT_LE(output_records, allowed) << "the flood of " << flood.out.size() << " bytes in " << seconds << " s";
    EXPECT_GT(output_records, kMiB / 16 - 64) << "the burst was not logged";
}

TEST(LogFiles, RotatedCopiesAreKnownByTheNamesTheRotationsGive)
{
    const struct {
        const char *name;
        bool rotated;
    } cases[] = {
        {"console.log.1", true},                       // logrotate's, delayed compression
        {"console.log.2.gz", true},                    // logrotate's
        {"console.log.20261231T042300.123Z", true},    // the relay's
        {"console.log.20261231T042300.123Z-2", true},  // a second in the same millisecond
        {"console.log.20261231T042300.123Z.gz", true}, // compressed by hand
        {"console.log", false},                        // the log itself
        {"console.log.", false},
        {"console.log.bak", false}, // someone's copy: never counted, never removed
        {"console.log.1.bak", false},
        {"console.log.gz", false},
        {"console.log.20261231T042300Z", false},
        {"console.log.20261231T042300.123Z-", false},
        {"console.log.20261231T042300.123Z-x", false},
        {"console.log1", false},
        {"other.log.1", false},
        {"console.logx.1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relay::rotated_log_name("console.log", c.name), c.rotated) << c.name;
    EXPECT_EQ(relay::rotated_log_name_at("console.log", 1798691380123LL, 0), "console.log.20261231T042940.123Z");
    EXPECT_EQ(relay::rotated_log_name_at("console.log", 1798691380005LL, 2), "console.log.20261231T042940.005Z-2");
    EXPECT_TRUE(relay::rotated_log_name("console.log", relay::rotated_log_name_at("console.log", 1798691380005LL, 2)));
}

TEST(LogFiles, TheLeastRecentlyWrittenGoFirstUntilTheRestFit)
{
    const std::vector<relay::LogFile> files = {{"console.log.3.gz", 100, 10},
                                               {"console.log.2.gz", 100, 20},
                                               {"console.log.20261231T000000.000Z", 300, 30},
                                               {"console.log.1", 200, 40}};
    const struct {
        const char *what;
        uint64_t keep;
        std::vector<std::string> removed;
    } cases[] = {
        {"all fit", 700, {}},
        {"one too many bytes", 699, {"console.log.3.gz"}},
        {"logrotate's and the relay's alike, by age",
         250,
         {"console.log.3.gz", "console.log.2.gz", "console.log.20261231T000000.000Z"}},
        {"none kept", 0, {"console.log.3.gz", "console.log.2.gz", "console.log.20261231T000000.000Z", "console.log.1"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relay::log_files_to_remove(files, c.keep), c.removed) << c.what;
}

// Every file of the log in a folder: its name and what it holds.
std::map<std::string, std::string> log_files(const std::string &dir)
{
    std::map<std::string, std::string> files;
    DIR *d = opendir(dir.c_str());
    while (const dirent *entry = readdir(d))
        if (std::string(entry->d_name).rfind("console.log", 0) == 0)
            files[entry->d_name] = read_file(dir + "/" + entry->d_name);
    closedir(d);
    return files;
}

// The relay's rotated copies in the order they were written (their names hold the time), then the log itself.
std::vector<std::pair<std::string, std::string>> in_written_order(const std::map<std::string, std::string> &files)
{
    std::vector<std::pair<std::string, std::string>> ordered;
    for (const auto &[name, text] : files)
        if (name != "console.log")
            ordered.emplace_back(name, text);
    if (files.count("console.log") != 0)
        ordered.emplace_back("console.log", files.at("console.log"));
    return ordered;
}

uint64_t space_of(const std::map<std::string, std::string> &files)
{
    uint64_t total = 0;
    for (const auto &[name, text] : files)
        total += text.size();
    return total;
}

// A line of the log starts with its time and kind ("2026-12-31T04:23:39.123Z cmd ").
const std::regex kRecordStart(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (cmd|end|relay|out|part) )");

bool whole_record(const std::string &line)
{
    return line.size() >= 30 && line.back() == '\n' && line.find('\n') == line.size() - 1 &&
           std::regex_match(line.substr(0, line.find(' ', 25) + 1), kRecordStart);
}

// The log's lines but its output, each run of output lines as one "<output>".
std::vector<std::string> records_of(const std::string &log)
{
    std::vector<std::string> records;
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        const std::string kind = line.substr(25, line.find(' ', 25) - 25);
        if (kind != "out" && kind != "part")
            records.push_back(line.substr(25));
        else if (records.empty() || records.back() != "<output>")
            records.push_back("<output>");
    }
    return records;
}

TEST(LogRotation, TheBoundHoldsAndEveryRecordKeptIsWholeInOneFileAndInOrder)
{
    for (const uint64_t bound : {1 * kMiB, 32 * kMiB}) {
        const std::string dir = make_temp_dir();
        {
            relay::Log log;
            log.set_bound(bound);
            log.open(dir + "/console.log");
            // Records of several sizes, three times the bound: each numbered, the longest a fifth of a file's share.
            const std::string padding(bound / 8 / 5, 'p');
            uint64_t written = 0;
            for (int n = 0; written < 3 * bound; ++n) {
                const std::string command = "command " + std::to_string(n) + " " + padding.substr(0, n % 97 * 97);
                log.record("cmd", "alice(1000)#" + std::to_string(n) + " ", command, true);
                written += command.size() + 40;
                if (n % 1000 == 0)
                    log.record("cmd", "bob(1001)#0 ", padding, true);
                // Past 1 MiB a record goes straight to the file: the next file is not begun in the middle of it.
                if (bound > 4 * kMiB && n % 500 == 250)
                    log.record("cmd", "carol(1002)#0 ", std::string(1536u << 10, 'q'), true);
                if (n % 7 == 0)
                    log.flush();
            }
            log.flush();
        }
        const std::map<std::string, std::string> files = log_files(dir);
        EXPECT_LE(space_of(files), bound) << files.size() << " files";
        EXPECT_GE(space_of(files), bound / 2);
        // Every file holds whole records only; together, a run of the last commands with none missing or twice.
        std::map<long long, int> seen;
        size_t removed = 0;
        for (const auto &[name, text] : files) {
            size_t at = 0;
            while (at < text.size()) {
                const std::string rest = text.substr(at, text.find('\n', at) + 1 - at);
                ASSERT_TRUE(whole_record(rest)) << name << " at " << at << ": " << rest.substr(0, 80);
                if (rest.find(" cmd alice(1000)#") != std::string::npos)
                    ++seen[std::atoll(rest.c_str() + rest.find("\"command ") + 9)];
                removed += rest.find("relay removed the old log console.log.") != std::string::npos;
                at += rest.size();
            }
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(static_cast<size_t>(seen.rbegin()->first - seen.begin()->first + 1), seen.size())
            << "a gap among the commands kept";
        for (const auto &[n, times] : seen)
            ASSERT_EQ(times, 1) << "command " << n;
        EXPECT_GT(removed, 0u);
        remove_tree(dir);
    }
}

TEST(LogRotation, ALogThatIsNoFileOfItsOwnIsNeverRenamedNorAnythingBesideItRemoved)
{
    // A log sent to /dev/null through a link, and a log that is a link to a file elsewhere, each written well past
    // its bound: the device and the file stay where they are, under their names, and so does every file beside.
    const std::string dir = make_temp_dir(), elsewhere = make_temp_dir();
    std::ofstream(elsewhere + "/real.log") << "";
    std::ofstream(dir + "/console.log.1") << "logrotate's, beside a log it cannot be a copy of\n";
    for (const auto &[link, target] : {std::pair<std::string, std::string>{dir + "/console.log", "/dev/null"},
                                       {dir + "/other.log", elsewhere + "/real.log"}}) {
        SCOPED_TRACE(link);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        {
            relay::Log log;
            log.set_bound(kMiB);
            log.open(link);
            const std::string padding(1000, 'p');
            for (int n = 0; n < 4000; ++n) {
                log.record("cmd", "alice(1000)#1 ", padding, true);
                log.flush();
            }
        }
        char read[256] = {};
        ASSERT_GT(readlink(link.c_str(), read, sizeof(read) - 1), 0) << "the link was renamed or replaced";
        EXPECT_EQ(std::string(read), target);
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
    }
    EXPECT_EQ(log_files(dir).size(), 2u) << "a copy was made or removed beside the log";
    EXPECT_EQ(read_file(dir + "/console.log.1"), "logrotate's, beside a log it cannot be a copy of\n");
    struct stat null {};
    ASSERT_EQ(stat("/dev/null", &null), 0);
    EXPECT_TRUE(S_ISCHR(null.st_mode));
    remove_tree(dir);
    remove_tree(elsewhere);
}

// The bytes of output the log holds (out and part lines), and what its not-logged records count.
struct Accounted {
    unsigned long long logged = 0, not_logged = 0;
};
Accounted accounted(const std::string &log)
{
    Accounted a;
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        const std::string kind = line.substr(25, line.find(' ', 25) - 25);
        if (kind == "out")
            a.logged += line.size() - 29 + 1;
        else if (kind == "part")
            a.logged += line.size() - 30;
        else if (line.find(" relay not logged: ") != std::string::npos)
            a.not_logged += std::stoull(line.substr(line.find("not logged: ") + 12));
    }
    return a;
}

TEST(LogCutting, OutputBeyondItsBudgetIsCountedWhereItWasPrintedAndNoRecordIsLeftOut)
{
    const std::string dir = make_temp_dir();
    const std::string line(99, 'x');
    unsigned long long printed = 0;
    {
        relay::Log log;
        log.set_bound(kMiB);
        log.open(dir + "/console.log");
        log.set_clock(0);
        log.span("alice(1000)#1", "flood \"0\"");
        log.record("cmd", "alice(1000)#1 ", "flood \"0\"", true);
        for (int i = 0; i < 1000; ++i, printed += 100)
            log.output((line + "\n").data(), 100);
        log.set_clock(1000);
        log.output(line.data(), 50);
        printed += 50;
        log.record("relay", "watch bob(1001)#2");
        log.output((line + "\n").data(), 100);
        printed += 100;
        log.record("end", "alice(1000)#1 0.5 s");
        // Output between commands, while the console still prints faster than the rate.
        log.span("", "");
        log.set_clock(2000);
        for (int i = 0; i < 42; ++i, printed += 100)
            log.output((line + "\n").data(), 100);
        log.record("cmd", "bob(1001)#2 ", "echo", true);
        // Quiet for long enough, and the next output is logged.
        log.set_clock(2000 + 15000);
        log.resume();
        log.output("after\n", 6);
        printed += 6;
        log.flush();
    }
    const std::string log = read_file(dir + "/console.log");
    const Accounted a = accounted(log);
    // The start of each piece of output logged whatever the rate, the burst, then the line after the pause. The burst
    // is 64 KiB of log: the rest of the line the free start ended in (43 bytes; its newline ends the record), 507
    // lines of 129 (the time and kind and newline, 30, and 99 bytes), and 60 bytes of the next (30 + 60).
    EXPECT_EQ(a.logged, 256 + (44 + 507 * 100 + 60) + 256 + 6);
    EXPECT_EQ(a.logged + a.not_logged, printed) << log.substr(log.size() - std::min<size_t>(log.size(), 2000));
    std::vector<std::string> records = records_of(log);
    ASSERT_GE(records.size(), 3u);
    // The line that says how fast may go: its figures are the bound's.
    EXPECT_EQ(records[2].rfind("relay the console prints faster than the log's bound allows (65536 bytes at once, then "
                               "1048576 an hour): ",
                               0),
              0u)
        << records[2];
    records[2] = "relay the console prints faster...";
    const std::vector<std::string> expected = {
        "cmd alice(1000)#1 \"flood \\x220\\x22\"",
        "<output>",
        "relay the console prints faster...",
        // What was left out of a command's output is said where it was, before the next record.
        "relay not logged: 48990 bytes of the output of alice(1000)#1 \"flood \\x220\\x22\"",
        "relay watch bob(1001)#2",
        "relay not logged: 100 bytes of the output of alice(1000)#1 \"flood \\x220\\x22\"",
        "end alice(1000)#1 0.5 s",
        "<output>",
        "relay not logged: 3944 bytes of output between commands",
        "cmd bob(1001)#2 \"echo\"",
        "relay the console's output is logged again: 53034 bytes of it were not logged in 0 s",
        "<output>",
    };
    EXPECT_EQ(records, expected);
    EXPECT_EQ(count_of(log, "prints faster"), 1u) << "said once for the whole flood";
    remove_tree(dir);
}

// The relay's resident memory in KiB.
long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// What the log's files say of each one-shot's command: the client it came from and whether it ended.
struct Logged {
    int commands = 0;
    int ends = 0;
};

TEST_F(RelayFixture, AConsolePrintingAsFastAsItCanStaysWithinTheLogsBoundAndEveryCommandIsLogged)
{
    // Under an emulator a smaller flood, with the same claims.
    const bool emulated_run = !std::string(SWITCH_CONSOLE_EMULATOR).empty();
    const uint64_t bound = 64 * kMiB;
    relay = start_relay({"--log-max-bytes", "64M"});
    const int lines = emulated_run ? 4000 : 40000;
    const std::string lines_text = std::to_string(lines), timeout = emulated_run ? "600" : "60";
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::mutex first_wrong_lock;
    std::string first_wrong; // what the first answer that was not its own was, for the failure
    auto tell_wrong = [&](const std::string &what, const ConsoleRun &run) {
        ++wrong;
        std::lock_guard<std::mutex> held(first_wrong_lock);
        if (first_wrong.empty())
            first_wrong = what + ": exit " + std::to_string(run.exit_status) + ", signal " +
                          std::to_string(run.signal) + (run.timed_out ? ", killed after the harness's 120 s" : "") +
                          ", " + std::to_string(run.out.size()) + " bytes out, ending \"" + tail_of(run.out, 100) +
                          "\"; err \"" + run.err + "\"";
    };
    std::atomic<long long> flooded{0}, floods{0};
    std::vector<std::thread> clients;
    std::vector<std::vector<std::string>> tokens(3);
    // Two clients keep the console printing as fast as it can, 40,000 lines a command; three run one-shots between.
    for (int c = 0; c < 2; ++c)
        clients.emplace_back([&] {
            std::string expected;
            for (int n = 0; n < lines; ++n)
                expected += "flood " + std::to_string(n) + "\n";
            while (!done) {
                const ConsoleRun run = run_cmd(relay, {"-t", timeout, "flood", "0", lines_text});
                if (run.out != expected || run.exit_status != 0)
                    tell_wrong("flood 0 " + lines_text, run);
                flooded += static_cast<long long>(run.out.size());
                ++floods;
            }
        });
    for (int c = 0; c < 3; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; !done; ++n) {
                const std::string token = "token-" + std::to_string(c) + "-" + std::to_string(n);
                const ConsoleRun run = run_cmd(relay, {"-t", timeout, "echo", token});
                if (run.out != token + "\n" || run.exit_status != 0)
                    tell_wrong("echo " + token, run);
                tokens[c].push_back(token);
            }
        });
    // Once output is left out (the burst spent), for ten seconds: resident memory then, and at most any time after.
    EXPECT_TRUE(wait_until([&] { return read_file(relay.err).find("prints faster") != std::string::npos; }, 120000))
        << "output was never left out";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long first = resident_kib(relay.pid);
    // Meanwhile --who says that output is left out, to a script and at a terminal.
    const ConsoleRun who = run_cmd(relay, {"--who", "--json"});
    EXPECT_NE(who.out.find("\"log_cut_since\":\"20"), std::string::npos) << who.out;
    EXPECT_EQ(who.out.find("\"log_not_logged_bytes\":0"), std::string::npos) << who.out;
    std::string at_terminal, command;
    for (const std::string &word : emulated(SWITCH_CONSOLE_CMD_PATH))
        command += word + " ";
    int status = 0;
    at_terminal = shell_output("script -qec \"" + command + "-s " + relay.socket + " --who\" /dev/null", &status);
    EXPECT_TRUE(std::regex_search(at_terminal, std::regex("the log leaves the console's output out since 20[-0-9T:.]+Z "
                                                          "\\([0-9]+ bytes so far\\): it prints faster than the "
                                                          "log's bound allows")))
        << at_terminal;
    long most = first;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        most = std::max(most, resident_kib(relay.pid));
    }
    done = true;
    for (std::thread &client : clients)
        client.join();
    EXPECT_EQ(stop_relay(relay), 0);
    EXPECT_EQ(wrong.load(), 0) << "an answer that was not its client's own: " << first_wrong
                               << "\nthe relay's log ends:\n"
                               << tail_of(read_log(relay.log), 3000);
    EXPECT_GT(flooded.load(), static_cast<long long>(bound / 8)) << "the console printed less than the bound";
    // A sanitizer's allocator holds what was freed for a while: only a plain build's memory says anything.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(most - first, 8 * 1024) << "the relay's memory grew from " << first << " KiB";
#endif

    const std::map<std::string, std::string> files = log_files(relay.dir);
    EXPECT_LE(space_of(files), bound);
    // Every one-shot's command is in the log once, with its end after it.
    std::map<std::string, Logged> logged;
    std::map<std::string, std::string> token_of; // client as the log names it -> its token
    unsigned long long not_logged = 0;
    for (const auto &[name, text] : in_written_order(files)) {
        for (size_t at = 0; at < text.size();) {
            const std::string line = text.substr(at, text.find('\n', at) + 1 - at);
            at += line.size();
            ASSERT_TRUE(whole_record(line)) << name << ": " << line.substr(0, 80);
            const size_t quote = line.find(" \"echo token-");
            if (line.compare(25, 4, "cmd ") == 0 && quote != std::string::npos) {
                const std::string token = line.substr(quote + 7, line.find('"', quote + 7) - quote - 7);
                ++logged[token].commands;
                token_of[line.substr(29, quote - 29)] = token;
            } else if (line.compare(25, 4, "end ") == 0) {
                const auto it = token_of.find(line.substr(29, line.find(' ', 29) - 29));
                if (it != token_of.end())
                    ++logged[it->second].ends;
            } else if (line.find(" relay not logged: ") != std::string::npos) {
                EXPECT_NE(line.find(" of the output of "), std::string::npos) << line;
                EXPECT_NE(line.find(" \"flood 0 " + lines_text + "\"\n"), std::string::npos) << line;
                not_logged += std::stoull(line.substr(line.find("not logged: ") + 12));
            }
        }
    }
    size_t commands = 0;
    for (const std::vector<std::string> &list : tokens) {
        for (const std::string &token : list) {
            EXPECT_EQ(logged[token].commands, 1) << token;
            EXPECT_EQ(logged[token].ends, 1) << token;
        }
        commands += list.size();
    }
    EXPECT_GT(commands, emulated_run ? 3u : 30u);
    // All the floods' output was left out but a burst, the start of each and what the rate let through meanwhile.
    EXPECT_GT(not_logged, static_cast<unsigned long long>(flooded - floods * 256) - bound / 16 - 64 * 1024);
    // The journal heard of it once.
    EXPECT_EQ(count_of(read_file(relay.err), "prints faster than the log's bound allows"), 1u) << read_file(relay.err);
}

// The lines of a file of the log, decompressed when logrotate compressed it.
std::string log_text(const std::string &dir, const std::string &name)
{
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".gz") != 0)
        return read_file(dir + "/" + name);
    std::string text;
    FILE *pipe = popen(("gzip -dc '" + dir + "/" + name + "'").c_str(), "r");
    char chunk[65536];
    for (size_t n; pipe != nullptr && (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
        text.append(chunk, n);
    if (pipe != nullptr)
        pclose(pipe);
    return text;
}

// logrotate's rule as the package ships it, for a log in dir: the file's owner this user, and the relay told as
// the unit's postrotate tells it.
std::string logrotate_rule(const std::string &dir, pid_t relay_pid)
{
    std::string rule = read_file(SWITCH_CONSOLE_LOGROTATE_RULE);
    const auto replace = [&rule](const std::string &from, const std::string &to) {
        const size_t at = rule.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            rule.replace(at, from.size(), to);
    };
    replace("/var/log/switch-console/console.log", dir + "/console.log");
    replace("create 0640 root root", "create 0640 " + std::to_string(getuid()) + " " + std::to_string(getgid()));
    replace("systemctl kill --signal=HUP --kill-whom=main switch-console.service",
            "kill -HUP " + std::to_string(relay_pid));
    return rule;
}

TEST_F(RelayFixture, RotationUnderLoadBesideLogrotateLosesSplitsAndRepeatsNoRecord)
{
    if (access("/usr/sbin/logrotate", X_OK) != 0)
        GTEST_SKIP() << "logrotate is not installed (Debian package logrotate)";
    const uint64_t bound = 24 * kMiB;
    relay = start_relay({"--log-max-bytes", "24M"});
    const std::string rules = relay.dir + "/logrotate.conf", state = relay.dir + "/logrotate.state";
    std::ofstream(rules) << logrotate_rule(relay.dir, relay.pid);
    // Four clients, each a script of echoes at a time; logrotate forced three times meanwhile, once a quarter, a half
    // and three quarters of the scripts are done.
    std::atomic<int> wrong{0};
    std::atomic<int> rounds{0};
    std::vector<std::vector<std::string>> tokens(4);
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) {
                std::string script, expected;
                for (int n = 0; n < 1000; ++n) {
                    const std::string token = "t" + std::to_string(c) + "-" + std::to_string(round * 1000 + n);
                    script += "echo " + token + "\n";
                    expected += token + "\n";
                    tokens[c].push_back(token);
                }
                const ConsoleRun run = run_cmd(relay, {"-t", "60"}, script);
                wrong += run.out != expected || run.exit_status != 0;
                ++rounds;
            }
        });
    std::thread rotating([&] {
        for (int i = 1; i <= 3; ++i) {
            while (rounds < 20 * i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The rule skips a log that is missing or empty, as the log is for an instant while the relay rotates
            // it by size itself: a run that met that instant is run again, so that logrotate rotates three times.
            const std::string command = "/usr/sbin/logrotate -v -f -s '" + state + "' '" + rules + "'";
            std::string said;
            for (int tries = 0; tries < 100 && said.find("renaming " + relay.log + " to") == std::string::npos;
                 ++tries) {
                int status = 0;
                said = shell_output(command, &status);
                EXPECT_EQ(status, 0) << command << "\n" << said;
            }
            EXPECT_NE(said.find("renaming " + relay.log + " to"), std::string::npos) << command << "\n" << said;
        }
    });
    for (std::thread &client : clients)
        client.join();
    rotating.join();
    EXPECT_EQ(stop_relay(relay), 0);
    EXPECT_EQ(wrong.load(), 0) << "an answer that was not its client's own";

    std::map<std::string, std::string> files;
    DIR *d = opendir(relay.dir.c_str());
    while (const dirent *entry = readdir(d))
        if (relay::rotated_log_name("console.log", entry->d_name) || std::string(entry->d_name) == "console.log")
            files[entry->d_name] = log_text(relay.dir, entry->d_name);
    closedir(d);
    size_t by_size = 0;
    for (const auto &[name, text] : files)
        by_size += name.find('T') != std::string::npos;
    EXPECT_GE(by_size, 2u) << "rotations by size";
    EXPECT_TRUE(files.count("console.log.1") == 1 && files.count("console.log.2.gz") == 1 &&
                files.count("console.log.3.gz") == 1)
        << "logrotate's three";
    uint64_t space = 0;
    for (const auto &[name, text] : files) {
        struct stat st {};
        stat((relay.dir + "/" + name).c_str(), &st);
        space += static_cast<uint64_t>(st.st_size);
    }
    EXPECT_LE(space, bound);
    std::map<std::string, int> seen;
    for (const auto &[name, text] : files) {
        for (size_t at = 0; at < text.size();) {
            const std::string line = text.substr(at, text.find('\n', at) + 1 - at);
            at += line.size();
            ASSERT_TRUE(whole_record(line)) << name << ": " << line.substr(0, 80);
            const size_t quote = line.find(" \"echo t");
            if (line.compare(25, 4, "cmd ") == 0 && quote != std::string::npos)
                ++seen[line.substr(quote + 7, line.find('"', quote + 7) - quote - 7)];
        }
    }
    size_t missing = 0, twice = 0;
    for (const std::vector<std::string> &list : tokens)
        for (const std::string &token : list) {
            missing += seen[token] == 0;
            twice += seen[token] > 1;
        }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(count_of(files["console.log"] + files["console.log.1"], "removed the old log"), 0u)
        << "the load fits the bound: nothing of it is removed";
}

} // namespace
