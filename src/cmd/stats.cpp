// SPDX-License-Identifier: Apache-2.0
// --stats: the relay's figures for a person, as a short table at a terminal, or as one JSON object.
#include "modes.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "columns.h"
#include "figures.h"
#include "json.h"
#include "protocol/utc_text.h"

namespace cmd {

namespace {

// Each word is both a label value and part of a JSON name: "timed_out" looks up
// switch_console_commands_total{outcome="timed_out"} and is written as commands_timed_out. The
// spelling has to match the relay's exactly, since a key that is not found reads as 0. The order
// here is the order shown.
const char *const kOutcomes[] = {"ok", "shell_failed", "timed_out", "not_run", "interrupted", "console_ended"};
const char *const kModes[] = {"command", "exclusive", "attached", "watcher"};

// Three decimals, so 0.0124 becomes "0.012 s"; a negative value stands for no duration and becomes
// "-".
std::string seconds_text(double seconds)
{
    if (seconds < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f s", seconds);
    return text;
}

// Rounds to the nearest integer, halves away from zero (2.5 gives 3), so a product that lands just
// under a whole number is not cut down by one.
long long whole(double value)
{
    return static_cast<long long>(std::llround(value));
}

// Adds up one metric over all its label sets: two entries of 2 and 3 give 5, and none gives 0. The
// "{" in the prefix keeps out longer names that merely begin the same way, and the bare name
// without labels.
long long labelled_sum(const std::map<std::string, double> &figures, const std::string &name)
{
    double sum = 0;
    // The map is sorted, so the keys that share the prefix stand together: lower_bound finds the
    // first, and the loop stops at the first key that does not start with it. rfind with position
    // 0 tests the start of the key only.
    for (auto it = figures.lower_bound(name + "{"); it != figures.end() && it->first.rfind(name + "{", 0) == 0; ++it)
        sum += it->second;
    return whole(sum);
}

} // namespace

int run_stats(Connection &connection, const Settings &settings)
{
    // The protocol has to be known before the request goes out, as a relay below 8 has no answer
    // to it.
    if (await_protocol(connection, timeout_ms(settings)) < 8)
        fail(kNoRelay, "the relay is older than --stats: it keeps no figures");
    send_frame(connection, relay::kStats, "");
    char type = 0;
    std::string payload;
    // Identity and notice frames may arrive ahead of the answer and are passed over. The timeout
    // starts afresh for each frame, so it bounds the silence between frames, not the whole wait.
    do {
        if (!next_frame(connection, &type, &payload, timeout_ms(settings)))
            fail(kTimedOut, "no answer within " + seconds(settings.timeout) + " s");
    } while (type == relay::kIdentity || type == relay::kNotice);
    if (type != relay::kStatistics)
        relay_ended(type, payload);
    const std::map<std::string, double> figures = parse_figures(payload);
    // The name is the full key, labels and quotes included. A figure the relay did not send reads
    // as 0, so the output keeps the same fields whatever was reported.
    const auto figure = [&figures](const std::string &name) {
        auto it = figures.find(name);
        return it == figures.end() ? 0.0 : it->second;
    };
    // Start times come in seconds and are turned into milliseconds before formatting:
    // 1700000000.25 becomes 1700000000250. Zero, which is also what a missing figure gives, shows
    // as "-".
    const auto since = [&figure](const char *name) {
        const double seconds = figure(name);
        return seconds > 0 ? relay::utc_ms_text(whole(seconds * 1000)) : std::string("-");
    };
    const std::vector<std::pair<double, double>> wait = buckets_of(figures, "switch_console_command_wait_seconds"),
                                                 ran = buckets_of(figures, "switch_console_command_duration_seconds");
    const long long cold = whole(figure("switch_console_console_starts_total{boot=\"cold\"}")),
                    warm = whole(figure("switch_console_console_starts_total{boot=\"warm\"}")),
                    not_logged = whole(figure("switch_console_log_not_logged_bytes_total"));
    const bool cutting = figure("switch_console_log_cutting") > 0;
    if (settings.json) {
        JsonObject object;
        object.string("relay_since", since("switch_console_relay_start_time_seconds"))
            .string("console_since", since("switch_console_console_start_time_seconds"))
            .number("console_starts_cold", cold)
            .number("console_starts_warm", warm)
            .number("relay_replacements", whole(figure("switch_console_relay_replacements_total")));
        // The temporary string behind c_str() lives until the end of the whole statement, so the
        // pointer holds during the call.
        for (const char *outcome : kOutcomes)
            object.number(("commands_" + std::string(outcome)).c_str(),
                          whole(figure("switch_console_commands_total{outcome=\"" + std::string(outcome) + "\"}")));
        // JSON carries durations as whole milliseconds, where the table shows seconds: 0.0124 is
        // 12 here.
        object.number("wait_median_ms", whole(quantile(0.5, wait) * 1000))
            .number("wait_p99_ms", whole(quantile(0.99, wait) * 1000))
            .number("duration_median_ms", whole(quantile(0.5, ran) * 1000))
            .number("duration_p99_ms", whole(quantile(0.99, ran) * 1000));
        for (const char *mode : kModes)
            object.number(("clients_" + std::string(mode)).c_str(),
                          whole(figure("switch_console_clients{mode=\"" + std::string(mode) + "\"}")));
        object.number("clients_refused", labelled_sum(figures, "switch_console_clients_refused_total"))
            .number("clients_dropped", labelled_sum(figures, "switch_console_clients_dropped_total"))
            .number("log_write_errors", whole(figure("switch_console_log_write_errors_total")))
            .boolean("log_cutting", cutting)
            .number("log_not_logged_bytes", not_logged)
            .boolean("restart_due", figure("switch_console_restart_due") > 0);
        const std::string text = object.line();
        write_all(STDOUT_FILENO, text.data(), text.size());
        return 0;
    }
    // An empty string means no entry yet, so the comma goes only between entries: "ok 12,
    // shell_failed 0". Zero counts are listed too.
    std::string commands, clients;
    for (const char *outcome : kOutcomes)
        commands +=
            std::string(commands.empty() ? "" : ", ") + outcome + " " +
            std::to_string(whole(figure("switch_console_commands_total{outcome=\"" + std::string(outcome) + "\"}")));
    for (const char *mode : kModes)
        clients += std::string(clients.empty() ? "" : ", ") + mode + " " +
                   std::to_string(whole(figure("switch_console_clients{mode=\"" + std::string(mode) + "\"}")));
    // Each row is a heading, a tab and its text, the form aligned_columns is given; a further tab
    // inside the text would break the two columns. The log row uses the same byte total either
    // way, and the cutting flag only decides whether it says that output is being left out now.
    std::string table = "since\trelay " + since("switch_console_relay_start_time_seconds") + ", console " +
                        since("switch_console_console_start_time_seconds") + " (cold starts " + std::to_string(cold) +
                        ", warm " + std::to_string(warm) + ")\n" + "commands\t" + commands + "\n" + "waited\tmedian " +
                        seconds_text(quantile(0.5, wait)) + ", 99th percentile " + seconds_text(quantile(0.99, wait)) +
                        "\n" + "ran\tmedian " + seconds_text(quantile(0.5, ran)) + ", 99th percentile " +
                        seconds_text(quantile(0.99, ran)) + "\n" + "clients\t" + clients + "; refused " +
                        std::to_string(labelled_sum(figures, "switch_console_clients_refused_total")) + ", dropped " +
                        std::to_string(labelled_sum(figures, "switch_console_clients_dropped_total")) + "\n" + "log\t" +
                        (cutting ? "leaving output out now: " + std::to_string(not_logged) + " bytes not logged in all"
                                 : std::to_string(not_logged) + " bytes of output not logged in all") +
                        ", " + std::to_string(whole(figure("switch_console_log_write_errors_total"))) +
                        " write errors\n";
    // For a person wherever it goes, as a pager or a mail would show it: scripts read --json.
    table = aligned_columns(table);
    write_all(STDOUT_FILENO, table.data(), table.size());
    return 0;
}

} // namespace cmd
