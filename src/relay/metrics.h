// SPDX-License-Identifier: Apache-2.0
// The relay's counters for monitoring, on a page of shared memory that outlives the relay: the service manager keeps
// it beside the console, so that a relay that follows one that died counts on from the same figures; and the text
// Prometheus reads them in. No system call but in opening the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace relay {

// How a line given to the relay ended.
enum class Outcome {
    ok,            // the shell returned 0 for it (or it was input a subshell read)
    shell_failed,  // the shell returned another status, or the library has no shell
    timed_out,     // its client stopped waiting before it ended (its time ran out, or it was ended)
    not_run,       // it never began: taken back, or a line before it failed
    interrupted,   // it was interrupted
    console_ended, // the console ended before it did
};
constexpr size_t kOutcomes = 6;

enum class Refusal { no_group, watch_only, restarting, replacing };
constexpr size_t kRefusals = 4;

enum class Drop { fell_behind, too_much_waiting, too_much_incoming, broke_protocol, shed_for_descriptors };
constexpr size_t kDrops = 5;

// The histograms' upper bounds in milliseconds, fit for a shell's commands; one more bucket holds the rest.
constexpr long long kBucketsMs[] = {1, 5, 10, 50, 100, 500, 1000, 5000, 10000, 30000, 60000, 300000, 600000};
constexpr size_t kBuckets = sizeof(kBucketsMs) / sizeof(kBucketsMs[0]) + 1;

struct Histogram {
    uint64_t buckets[kBuckets]; // each its own count, not those below it
    uint64_t sum_ms;
};

// The page: counters only, each changed by the one relay that serves, so that a relay killed at any instant leaves
// every one of them whole.
struct MetricsPage {
    uint64_t magic;
    uint64_t commands[kOutcomes];
    Histogram duration; // time in the console
    Histogram wait;     // time waiting for it
    uint64_t refused[kRefusals];
    uint64_t dropped[kDrops];
    uint64_t console_starts[2]; // cold, warm
    uint64_t relay_replacements;
    uint64_t log_write_errors;
    uint64_t output_bytes;
    uint64_t log_not_logged_bytes;
    // Added in 0.13: a page an older relay hands over has them 0.
    uint64_t cold_start_utc_ms;        // the last cold start of the console; 0 for not known
    uint64_t relay_starts_after_death; // relays started on a page whose relay neither ended as asked nor was replaced
    uint64_t relay_ended;              // set by a relay that ends as asked, for the one that follows
};
constexpr uint64_t kMetricsMagic = 0x31736369'72746d63; // "cmtrics1"
constexpr size_t kMetricsPageSize = 4096;
static_assert(sizeof(MetricsPage) <= kMetricsPageSize, "the counters fit on their page");

// A start of the console, at utc_ms: a cold one is also the last cold start.
void count_console_start(MetricsPage *page, bool warm, long long utc_ms);

// The last cold start a relay can know of as it starts on a page that has none (made anew, or handed over by an older
// relay): the running console's own start where that was cold, else the one its last metrics file said (which
// outlives a reboot of the host), else 0 for not known.
long long known_cold_start(bool console_started_cold, long long console_since_utc_ms, const std::string &last_file);

// The bucket a time falls in.
size_t bucket_of(long long ms);
void observe(Histogram *histogram, long long ms);

// What the relay knows now, beside its counters.
struct Gauges {
    std::string version;
    size_t clients[4] = {}; // command, exclusive, attached, watcher
    long long console_start_utc_ms = 0;
    long long relay_start_utc_ms = 0;
    bool log_cutting = false;
    bool up = true;           // false in the last file a relay writes as it ends
    bool restart_due = false; // the console runs a program or library replaced on disk
};

// A sum of every counter, which changes whenever one does; and of those whose change is written at once: the
// console's starts, the relay's replacements, the clients dropped.
uint64_t figures_of(const MetricsPage &page);
uint64_t urgent_of(const MetricsPage &page);

// The counters and gauges in Prometheus's text exposition format.
std::string exposition(const MetricsPage &page, const Gauges &gauges);

// The counters' page: carried over in fd (one a relay before kept) when it holds them, else made anew; *fd is the
// page's descriptor either way. Never fails: a relay that cannot have shared memory counts in its own.
MetricsPage *open_metrics(int *fd);

} // namespace relay
