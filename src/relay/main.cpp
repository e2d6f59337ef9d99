// SPDX-License-Identifier: Apache-2.0
// switch-console-relay: runs the console as its child and serves its diagnostic shell on a Unix socket to local
// clients, one client's commands at a time, every command and all output logged. Its start, step by step.
#include <fcntl.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

extern char **environ;

#include "console_child.h"
#include "log.h"
#include "loop.h"
#include "notify.h"
#include "options.h"
#include "replace.h"
#include "start.h"
#include "state.h"

int main(int argc, char **argv)
{
    // Said first, before an option or a group can end the start: a misspelt setting is often why.
    const std::vector<std::string> unknown = relay::unknown_settings(environ);
    for (const std::string &line : unknown)
        relay::say(line);
    const relay::Options options = relay::parse_options(argc, argv);
    if (options.check)
        return relay::check_options(options, unknown);
    const relay::ClientLimits limits = relay::client_limits(options);
    const int signals = relay::take_signals();

    // Read now, while the path still names the program this process runs: an upgrade puts another there.
    const std::string program = relay::own_program();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    relay::RelayState carried;
    std::string why_not;
    const bool replacing = relay::carried_state(&carried, &why_not);
    if (!why_not.empty())
        relay::die(why_not);
    std::map<std::string, int> stored = replacing ? std::map<std::string, int>() : relay::stored_descriptors();

    // The counters go on from the page a relay before left: the one replaced hands it over, the service manager
    // keeps it for one that follows a relay that died.
    int metrics_fd = replacing ? carried.metrics : -1;
    if (auto kept = stored.find("metrics"); kept != stored.end()) {
        metrics_fd = kept->second;
        stored.erase(kept);
    }
    const int kept_metrics = metrics_fd;
    relay::MetricsPage &metrics = *relay::open_metrics(&metrics_fd);
    // Handed over open across the replacement; the console never gets it.
    if (metrics_fd >= 0)
        fcntl(metrics_fd, F_SETFD, FD_CLOEXEC);
    if (metrics_fd != kept_metrics && metrics_fd >= 0) {
        if (kept_metrics >= 0 && !replacing)
            relay::remove_stored_descriptor("metrics");
        relay::store_descriptor("metrics", metrics_fd);
    }
    if (replacing)
        ++metrics.relay_replacements;
    else if (metrics_fd == kept_metrics && metrics_fd >= 0 && metrics.relay_ended == 0)
        ++metrics.relay_starts_after_death;
    metrics.relay_ended = 0;

    relay::Relay relay(limits, metrics);
    relay.metrics_fd = metrics_fd;
    relay.metrics_file = relay::MetricsFile(options.metrics_file);
    relay.started_utc_ms = relay::now_utc_ms();
    relay.log.set_bound(options.log_max_bytes);
    relay.log.open(options.log);
    if (replacing)
        relay::start_replaced(options, std::move(carried), &relay);
    else
        relay::start_served(options, limits, stored, &relay);
    if (metrics.cold_start_utc_ms == 0 && relay.console.notes != nullptr)
        metrics.cold_start_utc_ms = static_cast<uint64_t>(relay::known_cold_start(
            relay.console.notes->warm == 0, relay.console.notes->console_since, relay.metrics_file.read_last()));
    // Said already; the log has them too.
    for (const std::string &line : unknown)
        relay.log.record("relay", line);
    relay.log.flush();
    // Since when to the millisecond: a relay started again within the same second is another relay.
    // Then the console's kind of start and what of it was replaced on disk, read when asked: a restart changes it;
    // and since when the log leaves output out, and how much so far.
    const std::string relay_since = relay::utc_ms_text(relay::now_utc_ms());
    relay.clients.set_identity([&relay, relay_since] {
        const relay::ConsoleChild &console = relay.console;
        return std::string(SWITCH_CONSOLE_VERSION) + "\t" + relay_since + "\t" + std::to_string(console.pid) + "\t" +
               relay::utc_ms_text(console.notes->console_since) + "\t" + (console.notes->warm == 1 ? "warm" : "cold") +
               "\t" + relay::replaced_on_disk(console) + "\t" +
               (relay.log.cut_since() > 0 ? relay::utc_ms_text(relay.log.cut_since()) : "") + "\t" +
               std::to_string(relay.log.cut_total());
    });
    relay.clients.set_stats([&relay] { return relay::relay_metrics(relay); });
    return relay::serve(relay, options, signals, program, arguments);
}
