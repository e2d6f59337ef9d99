// SPDX-License-Identifier: Apache-2.0
// Tests of the relay's counters: which event moves which, the text Prometheus reads, when the file is written, and
// the figures kept across a replacement of the relay and a relay that died.
#include "relay/metrics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/figures.h"
#include "relay/metrics_file.h"
#include "relay_run.h"
#include "router_play.h"
#include "service_manager.h"

#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using router_play::play;
using router_play::Played;

TEST(Metrics, EachWayALineEndsIsCountedOnceWithItsTimes)
{
    const struct {
        const char *what;
        std::vector<std::string> steps;
        std::string counted;
    } cases[] = {
        {"ok, 30 ms in the console after 20 ms waiting for another's",
         {"P 0,0", "C2 first", "w", "t 10", "C1 a", "t 30", "P 1,0", "w", "t 60", "P 2,0"},
         "ok ran 30 waited 0 ok ran 30 waited 20"},
        {"the shell's failure", {"P 0,0", "C1 a", "w", "F 1,0"}, "shell_failed ran 0 waited 0"},
        // Its client stopped waiting while it ran: it goes on, and is counted as timed out once it ends.
        {"timed out", {"P 0,0", "C1 a", "w", "G1", "t 5", "P 1,0"}, "timed_out ran 5 waited 0"},
        {"interrupted", {"P 0,0", "C1 a", "w", "I", "F 1,0"}, "interrupted ran 0 waited 0"},
        // Taken back before the console began them: never run, and no time of their own.
        {"withdrawn", {"P 0,0", "C1 a", "w", "C2 b", "C2 c", "B2", "P 1,0"}, "not_run x2 ok ran 0 waited 0"},
        // A client that stops at a failure: the lines after the failed one are not run.
        {"after a failure",
         {"P 0,0", "E1", "C1 a", "C1 b", "w", "F 1,0", "C1 c"},
         "not_run shell_failed ran 0 waited 0 not_run"},
        // The console ends under a running line and one waiting.
        {"the console ended", {"P 0,0", "C1 a", "w", "C2 b", "Z"}, "console_ended x2"},
    };
    for (const auto &c : cases) {
        Played run;
        play(run, c.steps);
        EXPECT_EQ(run.sink.counted, c.counted) << c.what;
    }
}

TEST(Metrics, TheRelaysOwnLineToAConsoleFoundBusyIsNobodysCommand)
{
    // A relay that finds the console inside a command asks for its prompt with an empty line of its own.
    Played run;
    run.router->adopt(relay::Found::busy, 0, 0);
    play(run, {"w", "P 1,0", "C1 a", "w", "P 2,0"});
    EXPECT_EQ(run.sink.counted, "ok ran 0 waited 0");
}

TEST(Metrics, TimesFallInTheBucketAtOrAboveThem)
{
    const struct {
        long long ms;
        size_t bucket;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {5, 1}, {999, 6}, {1000, 6}, {1001, 7}, {600000, 12}, {600001, 13}};
    for (const auto &c : cases)
        EXPECT_EQ(relay::bucket_of(c.ms), c.bucket) << c.ms;
}

// A page with every counter set apart from the others.
relay::MetricsPage busy_page()
{
    relay::MetricsPage page{};
    page.magic = relay::kMetricsMagic;
    for (size_t i = 0; i < relay::kOutcomes; ++i)
        page.commands[i] = 10 + i;
    for (long long ms : {0, 3, 3, 40, 2000, 700000})
        relay::observe(&page.duration, ms);
    for (long long ms : {0, 0, 120})
        relay::observe(&page.wait, ms);
    page.refused[0] = 2;
    page.dropped[3] = 1;
    page.console_starts[0] = 1;
    page.console_starts[1] = 4;
    page.relay_replacements = 3;
    page.log_write_errors = 5;
    page.output_bytes = 123456789;
    page.log_not_logged_bytes = 42;
    page.cold_start_utc_ms = 1798691370456LL;
    page.relay_starts_after_death = 2;
    return page;
}

TEST(Metrics, TheTextIsPrometheusOwnAndReadsBackAsItWasCounted)
{
    relay::Gauges gauges;
    gauges.version = "0.11.0";
    gauges.clients[2] = 3;
    gauges.console_start_utc_ms = 1798691380123LL;
    gauges.relay_start_utc_ms = 1798691390005LL;
    const std::string text = relay::exposition(busy_page(), gauges);
    const std::map<std::string, double> figures = cmd::parse_figures(text);
    const struct {
        const char *sample;
        double value;
    } cases[] = {
        {"switch_console_commands_total{outcome=\"ok\"}", 10},
        {"switch_console_commands_total{outcome=\"console_ended\"}", 15},
        {"switch_console_command_duration_seconds_bucket{le=\"0.005\"}", 3},
        {"switch_console_command_duration_seconds_bucket{le=\"600.000\"}", 5},
        {"switch_console_command_duration_seconds_bucket{le=\"+Inf\"}", 6},
        {"switch_console_command_duration_seconds_count", 6},
        {"switch_console_command_duration_seconds_sum", 702.046},
        {"switch_console_command_wait_seconds_bucket{le=\"0.100\"}", 2},
        {"switch_console_clients{mode=\"attached\"}", 3},
        {"switch_console_clients_refused_total{reason=\"no_group\"}", 2},
        {"switch_console_clients_dropped_total{reason=\"broke_protocol\"}", 1},
        {"switch_console_console_starts_total{boot=\"warm\"}", 4},
        {"switch_console_console_start_time_seconds", 1798691380.123},
        {"switch_console_cold_start_time_seconds", 1798691370.456},
        {"switch_console_relay_replacements_total", 3},
        {"switch_console_relay_starts_total{how=\"after_death\"}", 2},
        {"switch_console_up", 1},
        {"switch_console_restart_due", 0},
        {"switch_console_output_bytes_total", 123456789},
        {"switch_console_log_not_logged_bytes_total", 42},
        {"switch_console_info{version=\"0.11.0\"}", 1},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(figures.count(c.sample), 1u) << c.sample << " in\n" << text;
        EXPECT_DOUBLE_EQ(figures.at(c.sample), c.value) << c.sample;
    }
    if (access("/usr/bin/promtool", X_OK) != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the format is not checked by it";
    const std::string dir = make_temp_dir();
    std::ofstream(dir + "/switch-console.prom") << text;
    FILE *pipe = popen(("/usr/bin/promtool check metrics < " + dir + "/switch-console.prom 2>&1").c_str(), "r");
    std::string said;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
        said.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << said;
    EXPECT_EQ(said, "") << "promtool found fault with the text";
    remove_tree(dir);
}

// The last cold start is a timestamp of its own, moved by cold starts alone, and not written while it is not known
// (a page an older relay handed over); the last file a relay writes says it is no longer up.
TEST(Metrics, OnlyAColdStartMovesTheColdStartsTimeAndTheLastFileSaysTheRelayIsDown)
{
    relay::MetricsPage page{};
    relay::Gauges gauges;
    const struct {
        const char *what;
        bool warm;
        long long at_ms;
        const char *cold_start; // the sample's value, or "" for no sample
    } steps[] = {
        {"a page handed over by an older relay", true, -1, ""}, {"a warm start", true, 1000000, ""},
        {"a cold start", false, 2000500, "2000.500"},           {"a warm restart", true, 3000000, "2000.500"},
        {"a cold start again", false, 4000000, "4000.000"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.at_ms >= 0)
            relay::count_console_start(&page, step.warm, step.at_ms);
        const std::string text = relay::exposition(page, gauges);
        const size_t at = text.find("\nswitch_console_cold_start_time_seconds ");
        const std::string value =
            at == std::string::npos ? "" : text.substr(at + 40, text.find('\n', at + 1) - at - 40);
        EXPECT_EQ(value, step.cold_start) << text;
    }
    EXPECT_EQ(page.console_starts[0], 2u);
    EXPECT_EQ(page.console_starts[1], 2u);
    gauges.up = false;
    EXPECT_NE(relay::exposition(page, gauges).find("\nswitch_console_up 0\n"), std::string::npos);
}

// A relay that starts on a page with no cold start (made anew after a reboot, or an older relay's) knows the last one
// from the console it runs or from the file it left, which outlives the reboot.
TEST(Metrics, ARelayOnANewPageKnowsTheLastColdStartFromTheConsoleOrItsLastFile)
{
    relay::MetricsPage page{};
    relay::count_console_start(&page, false, 1798691370456LL);
    const std::string last_file = relay::exposition(page, relay::Gauges{});
    const struct {
        const char *what;
        bool console_cold;
        std::string file;
        long long expected;
    } cases[] = {
        {"the console started cold", true, last_file, 1798691390000LL},
        {"the console started warm: the file's", false, last_file, 1798691370456LL},
        {"warm, and no file", false, "", 0},
        {"warm, and a file of an older relay", false, "switch_console_up 1\n", 0},
        {"warm, and a file cut in the number", false, "\nswitch_console_cold_start_time_seconds 1798691370.4", 0},
        {"warm, and a file whose number is no time", false, "\nswitch_console_cold_start_time_seconds x\n", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relay::known_cold_start(c.console_cold, 1798691390000LL, c.file), c.expected) << c.what;
}

TEST(Metrics, AQuantileIsEstimatedWithinItsBucketAsPrometheusDoes)
{
    const std::vector<std::pair<double, double>> buckets = {{0.001, 50}, {0.01, 90}, {0.1, 100}, {1e300, 100}};
    const struct {
        double q, expected;
    } cases[] = {
        {0.5, 0.001},   // the 50th of 100 is the last of the first bucket
        {0.25, 0.0005}, // half way up the first
        {0.7, 0.0055},  // half way through the second: from 1 ms to 10 ms
        {0.99, 0.091},  // nine tenths through the third
    };
    for (const auto &c : cases)
        EXPECT_NEAR(cmd::quantile(c.q, buckets), c.expected, 1e-9) << c.q;
    EXPECT_EQ(cmd::quantile(0.5, {{0.001, 0}, {1e300, 0}}), -1) << "no observation";
    EXPECT_EQ(cmd::quantile(0.99, {{0.001, 1}, {600, 1}, {1e300, 100}}), 600) << "beyond the last finite bound";
}

TEST(MetricsFile, IsWrittenAtOnceWhenItMattersAtMostOnceASecondElseAndOnceAMinuteWhenQuiet)
{
    const struct {
        const char *what;
        long long now, last;
        bool urgent, changed, due;
    } cases[] = {
        {"never written", 5, -1, false, false, true},
        {"a start or a drop", 5, 4, true, false, true},
        {"changed, within the second", 900, 0, false, true, false},
        {"changed, a second on", 1000, 0, false, true, true},
        {"unchanged, within the minute", 59999, 0, false, false, false},
        {"unchanged, a minute on", 60000, 0, false, false, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relay::metrics_due(c.now, c.last, c.urgent, c.changed), c.due) << c.what;
}

// The figures in the file, once it is there.
std::map<std::string, double> figures_in(const std::string &path)
{
    return cmd::parse_figures(read_file(path));
}

double commands(const std::map<std::string, double> &figures, const char *outcome)
{
    auto it = figures.find("switch_console_commands_total{outcome=\"" + std::string(outcome) + "\"}");
    return it == figures.end() ? -1 : it->second;
}

struct RelayMetrics : RelayTest {};

TEST_F(RelayMetrics, TheFileCountsEachOutcomeAndNoCounterGoesBackOrCountsTwiceAcrossReplacementsUnderLoad)
{
    const std::string dir = make_temp_dir(), folder = dir + "/node-exporter", file = folder + "/switch-console.prom";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    relay = start_relay({"--metrics-file", file}, {}, dir);
    // Started: the file is there at once, cold start and all.
    ASSERT_TRUE(wait_until(
        [&] { return figures_in(file).count("switch_console_info{version=\"" SWITCH_CONSOLE_VERSION "\"}"); }));
    EXPECT_EQ(figures_in(file)["switch_console_console_starts_total{boot=\"cold\"}"], 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run_cmd(relay, {"echo", "fine"}).exit_status, 0);
    EXPECT_EQ(run_cmd(relay, {"bogus"}).exit_status, 4);
    EXPECT_EQ(run_cmd(relay, {"-t", "0.2", "sleep", "600", "late"}).exit_status, 124);
    // A connection that breaks the protocol is dropped, and the file says so at once.
    const int breaker = connect_to(relay.socket);
    ASSERT_EQ(write(breaker, "\x01garbage that is no frame", 25), 25);
    ASSERT_TRUE(wait_until(
        [&] { return figures_in(file)["switch_console_clients_dropped_total{reason=\"broke_protocol\"}"] == 1; }));
    close(breaker);
    // The log and the journal say whose connection it was; a flood of them is said once a second at most, every
    // one of them counted.
    const passwd *me = getpwuid(geteuid());
    const std::string who =
        (me != nullptr ? std::string(me->pw_name) : std::to_string(geteuid())) + "(" + std::to_string(geteuid()) + ")";
    const std::string broke = ": not a frame of the relay's protocol";
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("drop " + who + broke) != std::string::npos; }))
        << read_log(relay.log);
    EXPECT_NE(read_file(relay.err).find("drop " + who + broke), std::string::npos) << read_file(relay.err);
    for (int i = 0; i < 300; ++i) {
        const int another = connect_to(relay.socket);
        send_frame(another, '~');
        close(another);
    }
    auto said_dropped = [&] {
        long said = 0;
        for (const std::string &line : split_lines(read_log(relay.log))) {
            const size_t at = line.find("relay: drop ");
            if (at == std::string::npos || line.find(broke) == std::string::npos)
                continue;
            const bool many = line.find(" connections within a second, ") != std::string::npos;
            said += many ? std::atol(line.c_str() + at + 12) : 1;
        }
        return said;
    };
    EXPECT_TRUE(wait_until([&] { return said_dropped() == 301; })) << said_dropped() << " said of 301:\n"
                                                                   << tail_of(read_log(relay.log), 2000);
    EXPECT_LE(count_of(read_log(relay.log), broke), 20u) << "said once a second at most";
    ASSERT_TRUE(wait_until([&] {
        const auto figures = figures_in(file);
        return commands(figures, "ok") == 3 && commands(figures, "shell_failed") == 1 &&
               commands(figures, "timed_out") == 1;
    })) << read_file(file);

    // Under load, with the relay replaced now and then where it can be: every answer counted once, and no sample
    // of the file ever lower than the one before. Under an emulator, where a reload takes seconds and a one-shot may
    // wait through several, two clients rather than four.
    std::string why;
    const bool replaces = relay_can_replace_itself(&why);
    const bool emulated = !std::string(SWITCH_CONSOLE_EMULATOR).empty();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, wrong{0};
    const std::string timeout = emulated ? "300" : "60";
    std::mutex first_wrong_lock;
    std::string first_wrong;
    std::vector<std::thread> clients;
    for (int c = 0; c < (emulated ? 2 : 4); ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; !done; ++n) {
                const std::string token = "m" + std::to_string(c) + "-" + std::to_string(n);
                const ConsoleRun run = run_cmd(relay, {"-t", timeout, "echo", token}, "", 900);
                if (run.out == token + "\n" && run.exit_status == 0) {
                    ++answered;
                } else {
                    ++wrong;
                    std::lock_guard<std::mutex> held(first_wrong_lock);
                    if (first_wrong.empty())
                        first_wrong = token + ": exit " + std::to_string(run.exit_status) + ", out \"" + run.out +
                                      "\", err \"" + run.err + "\"";
                }
            }
        });
    std::string went_back;
    std::thread sampling([&] {
        std::map<std::string, double> before = figures_in(file);
        while (!done) {
            const std::map<std::string, double> now = figures_in(file);
            for (const auto &[sample, value] : now)
                if (sample.find("_total") != std::string::npos && value < before[sample] && went_back.empty())
                    went_back = sample + ": " + std::to_string(before[sample]) + " -> " + std::to_string(value);
            if (!now.empty())
                before = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int replacements = 0;
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (replaces && run_cmd(relay, {"--reload"}).exit_status == 0)
            ++replacements;
    }
    done = true;
    for (std::thread &client : clients)
        client.join();
    sampling.join();
    EXPECT_EQ(wrong.load(), 0) << first_wrong << "\nthe relay's log ends:\n"
                               << tail_of(read_log(relay.log), 3000) << "\nits standard error ends:\n"
                               << tail_of(read_file(relay.err), 2000);
    EXPECT_EQ(went_back, "") << "a counter went back";
    EXPECT_GT(answered.load(), emulated ? 5 : 20);
    EXPECT_EQ(replacements, replaces ? 5 : 0) << why;
    ASSERT_TRUE(wait_until([&] { return commands(figures_in(file), "ok") == 3 + answered; }))
        << commands(figures_in(file), "ok") << " counted for " << 3 + answered << " answered";
    const auto figures = figures_in(file);
    EXPECT_EQ(figures.at("switch_console_relay_replacements_total"), replacements);
    EXPECT_EQ(figures.at("switch_console_console_starts_total{boot=\"cold\"}"), 1);
    EXPECT_EQ(figures.at("switch_console_command_duration_seconds_count"), 3 + answered + 1 + 1);
    // And a person is told the same.
    const ConsoleRun stats = run_cmd(relay, {"--stats", "--json"});
    EXPECT_NE(stats.out.find("\"commands_ok\":" + std::to_string(3 + answered) + ","), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("\"clients_dropped\":301,"), std::string::npos) << stats.out;
    // In columns, wherever it goes: a pipe too.
    const ConsoleRun table = run_cmd(relay, {"--stats"});
    EXPECT_NE(table.out.find("\ncommands  ok " + std::to_string(3 + answered) + ", "), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find('\t'), std::string::npos) << table.out;
    EXPECT_EQ(stop_relay(relay), 0);
}

TEST_F(RelayMetrics, TheCountersGoOnFromWhereARelayThatDiedLeftThem)
{
    const std::string dir = make_temp_dir();
    ServiceManager manager(dir);
    relay = start_relay({}, manager.environment(), dir);
    ASSERT_TRUE(manager.wait_for("READY=1")) << read_file(relay.err);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run_cmd(relay, {"echo", "before"}).exit_status, 0);
    kill(relay.pid, SIGKILL);
    wait_relay(relay);
    relay = start_relay({}, manager.environment(), dir, -1, Programs{}, manager.kept());
    EXPECT_EQ(run_cmd(relay, {"echo", "after"}).exit_status, 0);
    const ConsoleRun stats = run_cmd(relay, {"--stats", "--json"});
    EXPECT_NE(stats.out.find("\"commands_ok\":4,"), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("\"console_starts_cold\":1,"), std::string::npos) << stats.out;
    EXPECT_EQ(stop_relay(relay), 0);
    std::filesystem::remove_all(dir);
}

// How long lines waited for the console and how long they ran are two figures: two lines that waited behind a long
// one, each run in an instant, put the wait's median past a second and leave the run's under it.
TEST_F(RelayMetrics, TheWaitAndTheRunAreEachTheirOwn)
{
    relay = start_relay();
    ConsoleRun first, second, third;
    std::thread runs([&] { first = run_cmd(relay, {"sleep", "3000", "slept"}); });
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("sleep 3000") != std::string::npos; }));
    std::thread waits([&] { second = run_cmd(relay, {"echo", "two"}); });
    std::thread waits_too([&] { third = run_cmd(relay, {"echo", "three"}); });
    runs.join();
    waits.join();
    waits_too.join();
    ASSERT_EQ(first.out + second.out + third.out, "slept\ntwo\nthree\n");
    const nlohmann::json stats = nlohmann::json::parse(run_cmd(relay, {"--stats", "--json"}).out);
    EXPECT_GE(stats["wait_median_ms"].get<long long>(), 1000) << stats.dump();
    EXPECT_LT(stats["duration_median_ms"].get<long long>(), 1000) << stats.dump();
    EXPECT_GE(stats["duration_p99_ms"].get<long long>(), 1000) << stats.dump();
    EXPECT_EQ(stop_relay(relay), 0);
}

// What the file says across a relay's death, a clean stop and a start on the page the service manager kept (as
// systemctl restart does): a relay started after a death is counted, one after a stop is not; the cold start's time
// moves only with the console brought up anew; the last file of a relay that stopped says it is down.
TEST_F(RelayMetrics, TheFileSaysWhenTheRelayDiedOrStoppedAndWhenTheSwitchWasLastBroughtUp)
{
    const std::string dir = make_temp_dir(), folder = dir + "/node-exporter", file = folder + "/switch-console.prom";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ServiceManager manager(dir);
    const std::vector<std::string> options = {"--metrics-file", file};
    const std::string after_death = "switch_console_relay_starts_total{how=\"after_death\"}",
                      cold_start = "switch_console_cold_start_time_seconds";
    auto written = [&](const std::string &sample, double value) {
        return wait_until([&] {
            const auto figures = figures_in(file);
            return figures.count(sample) == 1 && figures.at(sample) == value;
        });
    };
    relay = start_relay(options, manager.environment(), dir);
    ASSERT_TRUE(manager.wait_for("READY=1")) << read_file(relay.err);
    ASSERT_TRUE(written("switch_console_up", 1)) << read_file(file);
    const double first_cold = figures_in(file)[cold_start];
    EXPECT_GT(first_cold, 1.7e9) << read_file(file);
    EXPECT_EQ(figures_in(file)[after_death], 0);

    kill(relay.pid, SIGKILL);
    wait_relay(relay);
    relay = start_relay(options, manager.environment(), dir, -1, Programs{}, manager.kept());
    ASSERT_TRUE(written(after_death, 1)) << read_file(file);
    EXPECT_EQ(figures_in(file)[cold_start], first_cold) << "the console was kept";
    EXPECT_EQ(figures_in(file)["switch_console_console_starts_total{boot=\"cold\"}"], 1);

    EXPECT_EQ(stop_relay(relay), 0);
    EXPECT_EQ(figures_in(file)["switch_console_up"], 0) << read_file(file);
    relay = start_relay(options, manager.environment(), dir, -1, Programs{}, manager.kept());
    ASSERT_TRUE(written("switch_console_console_starts_total{boot=\"cold\"}", 2)) << read_file(file);
    EXPECT_EQ(figures_in(file)["switch_console_up"], 1);
    EXPECT_GT(figures_in(file)[cold_start], first_cold) << "the switch was brought up anew";
    EXPECT_EQ(figures_in(file)[after_death], 1) << "the relay before stopped as asked";
    EXPECT_EQ(stop_relay(relay), 0);
    std::filesystem::remove_all(dir);
}

TEST_F(RelayMetrics, AFileThatCannotBeWrittenIsSaidOnceAndTheRelayServesOn)
{
    const std::string dir = make_temp_dir(), folder = dir + "/node-exporter", file = folder + "/switch-console.prom";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Where the new file would be made there is a folder: no file can be written, whoever runs the test.
    ASSERT_EQ(mkdir((file + ".new").c_str(), 0755), 0);
    relay = start_relay({"--metrics-file", file}, {}, dir);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run_cmd(relay, {"echo", "served"}).out, "served\n");
        usleep(400000);
    }
    EXPECT_EQ(count_of(read_log(relay.log), "cannot write the metrics file " + file + ": Is a directory"), 1u)
        << read_log(relay.log);
    EXPECT_EQ(count_of(read_file(relay.err), "cannot write the metrics file"), 1u) << "said once in the journal";
    ASSERT_EQ(rmdir((file + ".new").c_str()), 0);
    EXPECT_EQ(run_cmd(relay, {"echo", "again"}).exit_status, 0);
    ASSERT_TRUE(wait_until([&] { return commands(figures_in(file), "ok") == 4; })) << read_file(file);
    // Said once the file is in place: the log may take a moment more.
    EXPECT_TRUE(wait_until([&] {
        return read_log(relay.log).find("the metrics file " + file + " is written again") != std::string::npos;
    })) << read_log(relay.log);
    EXPECT_EQ(stop_relay(relay), 0);
}

} // namespace
