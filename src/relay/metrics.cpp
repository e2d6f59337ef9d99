// SPDX-License-Identifier: Apache-2.0
// The counters' page and their text for Prometheus.
#include "metrics.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace relay {

// Bounds are inclusive, as the le label of Prometheus means them: 5 ms stops at index 1 (bound 5),
// 7 ms passes 1 and 5 and stops at index 2 (bound 10).
size_t bucket_of(long long ms)
{
    size_t i = 0;
    // kBucketsMs has one entry fewer than there are buckets, so the index is tested before the
    // bound is read. 700000 ms passes the last bound, 600000, and ends at index 13, the bucket
    // without one.
    while (i + 1 < kBuckets && ms > kBucketsMs[i])
        ++i;
    return i;
}

void observe(Histogram *histogram, long long ms)
{
    // A negative time cast to unsigned would wrap, and adding it would make sum_ms go down, which
    // a reader of a counter takes for a reset. It counts as 0 ms, in the first bucket.
    if (ms < 0)
        ms = 0;
    ++histogram->buckets[bucket_of(ms)];
    histogram->sum_ms += static_cast<uint64_t>(ms);
}

// Index 0 is cold and 1 warm, the order exposition() labels them in. A warm start leaves the time
// of the last cold one as it was.
void count_console_start(MetricsPage *page, bool warm, long long utc_ms)
{
    ++page->console_starts[warm ? 1 : 0];
    if (!warm)
        page->cold_start_utc_ms = static_cast<uint64_t>(utc_ms);
}

long long known_cold_start(bool console_started_cold, long long console_since_utc_ms, const std::string &last_file)
{
    if (console_started_cold)
        return console_since_utc_ms;
    // The newline in front ties the match to the start of a line. In the HELP and TYPE lines the
    // same name follows a space, so they are passed over, and exposition() puts those two lines
    // before the sample, so a newline does come before it.
    const std::string name = "\nswitch_console_cold_start_time_seconds ";
    const size_t at = last_file.find(name);
    if (at == std::string::npos)
        return 0;
    // Seconds with three decimals, as the file writes them: read as whole milliseconds, with no rounding.
    const char *text = last_file.c_str() + at + name.size();
    char *end = nullptr;
    const long long seconds = std::strtoll(text, &end, 10);
    // The tests run left to right and stop at the first that fails, so a text cut short is not
    // read beyond its closing NUL. Anything but a positive number, a point, exactly three digits
    // and the end of the line counts as not known.
    if (end == text || seconds <= 0 || *end != '.' || !std::isdigit(end[1]) || !std::isdigit(end[2]) ||
        !std::isdigit(end[3]) || (end[4] != '\n' && end[4] != '\0'))
        return 0;
    // The three digits are taken out as a string of their own and read in base 10, so leading
    // zeros do no harm: 1700000000.045 gives 1700000000 * 1000 + 45 = 1700000000045.
    return seconds * 1000 + std::strtoll(std::string(end + 1, 3).c_str(), nullptr, 10);
}

// Reads the whole page as an array of 64-bit words, which holds because MetricsPage consists of
// uint64_t fields alone, with no padding. A field added to it is summed with no change here, but
// must be a uint64_t too. The magic is summed as well; being constant, it does not affect a
// comparison of two sums.
uint64_t figures_of(const MetricsPage &page)
{
    const uint64_t *words = reinterpret_cast<const uint64_t *>(&page);
    uint64_t sum = 0;
    for (size_t i = 0; i < sizeof(page) / sizeof(uint64_t); ++i)
        sum += words[i];
    return sum;
}

// Unlike figures_of(), this names its counters one by one: a new counter whose change must be
// written at once has to be added here. MetricsFile::tick() compares such a sum with the one at
// its last write, so the sum's own value means nothing.
uint64_t urgent_of(const MetricsPage &page)
{
    uint64_t sum =
        page.console_starts[0] + page.console_starts[1] + page.relay_replacements + page.relay_starts_after_death;
    for (uint64_t dropped : page.dropped)
        sum += dropped;
    return sum;
}

namespace {

// Indexed by the value of Outcome, so the order here must be the enum's. Raising kOutcomes without
// a name here still compiles and leaves a null pointer for exposition() to append. A value put in
// the middle of the enum would also shift the meaning of the counts on a page carried over from an
// earlier relay; the same goes for the refusals and drops below.
const char *const kOutcomeNames[kOutcomes] = {"ok",      "shell_failed", "timed_out",
                                              "not_run", "interrupted",  "console_ended"};
const char *const kRefusalNames[kRefusals] = {"no_group", "watch_only", "restarting", "replacing"};
const char *const kDropNames[kDrops] = {"fell_behind", "too_much_waiting", "too_much_incoming", "broke_protocol",
                                        "shed_for_descriptors"};
// In the order of Gauges::clients, which is a plain array with no enum to tie the two together.
const char *const kModeNames[4] = {"command", "exclusive", "attached", "watcher"};

// Whole-number arithmetic, so nothing is rounded: 1500 gives "1.500" and 5 gives "0.005".
// known_cold_start() depends on there being exactly three decimals. Meant for times of zero or
// more, as the remainder of a negative one has a sign of its own.
std::string seconds_text(long long ms)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%lld.%03lld", ms / 1000, ms % 1000);
    return text;
}

// Called once for a metric, before its samples, as the format wants. The help goes in as it is, so
// it must hold no line break or backslash.
void family(std::string *text, const char *name, const char *type, const char *help)
{
    *text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The page keeps a separate count for each bucket, while Prometheus expects each to include those
// below it, so a running total is written. Counts of 2, 3 and then zeros come out as 2 for
// le="0.001" and 5 for every later bucket.
void histogram(std::string *text, const char *name, const char *help, const Histogram &h)
{
    family(text, name, "histogram", help);
    uint64_t below = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
        below += h.buckets[i];
        // The last bucket has no entry in kBucketsMs and must be labelled +Inf. Its running total
        // is the count of all observations, which is why _count below is written from the same
        // variable.
        const std::string le = i + 1 < kBuckets ? seconds_text(kBucketsMs[i]) : "+Inf";
        *text += std::string(name) + "_bucket{le=\"" + le + "\"} " + std::to_string(below) + "\n";
    }
    *text += std::string(name) + "_sum " + seconds_text(static_cast<long long>(h.sum_ms)) + "\n";
    *text += std::string(name) + "_count " + std::to_string(below) + "\n";
}

} // namespace

// Builds the text from its two arguments alone: what adds up comes from the page, what holds at
// the moment mostly from the gauges.
std::string exposition(const MetricsPage &page, const Gauges &gauges)
{
    std::string text;
    text.reserve(4096);
    family(&text, "switch_console_commands_total", "counter", "Lines given to the console, by how they ended.");
    for (size_t i = 0; i < kOutcomes; ++i)
        text += std::string("switch_console_commands_total{outcome=\"") + kOutcomeNames[i] + "\"} " +
                std::to_string(page.commands[i]) + "\n";
    histogram(&text, "switch_console_command_duration_seconds", "Time a command ran in the console.", page.duration);
    histogram(&text, "switch_console_command_wait_seconds", "Time a command waited for the console.", page.wait);
    family(&text, "switch_console_clients", "gauge", "Clients connected now, by what they do.");
    for (size_t i = 0; i < 4; ++i)
        text += std::string("switch_console_clients{mode=\"") + kModeNames[i] + "\"} " +
                std::to_string(gauges.clients[i]) + "\n";
    family(&text, "switch_console_clients_refused_total", "counter", "Connections refused, by why.");
    for (size_t i = 0; i < kRefusals; ++i)
        text += std::string("switch_console_clients_refused_total{reason=\"") + kRefusalNames[i] + "\"} " +
                std::to_string(page.refused[i]) + "\n";
    family(&text, "switch_console_clients_dropped_total", "counter", "Clients disconnected by the relay, by why.");
    for (size_t i = 0; i < kDrops; ++i)
        text += std::string("switch_console_clients_dropped_total{reason=\"") + kDropNames[i] + "\"} " +
                std::to_string(page.dropped[i]) + "\n";
    family(&text, "switch_console_console_starts_total", "counter",
           "Starts of the console: cold brings the switch up again, warm keeps it.");
    text += "switch_console_console_starts_total{boot=\"cold\"} " + std::to_string(page.console_starts[0]) + "\n";
    text += "switch_console_console_starts_total{boot=\"warm\"} " + std::to_string(page.console_starts[1]) + "\n";
    family(&text, "switch_console_console_start_time_seconds", "gauge", "When the console started, since 1970.");
    text += "switch_console_console_start_time_seconds " + seconds_text(gauges.console_start_utc_ms) + "\n";
    // Timestamps, as Prometheus keeps a process's start: the alert on a cold start is the time since this one,
    // which no stop, start or reboot of the host can hide. Not written while it is not known.
    if (page.cold_start_utc_ms > 0) {
        family(&text, "switch_console_cold_start_time_seconds", "gauge",
               "When the console last started cold (the switch brought up again), since 1970.");
        // known_cold_start() looks for this name, the space and the three decimals in the last
        // file written; a change to any of them must be made there too.
        text += "switch_console_cold_start_time_seconds " +
                seconds_text(static_cast<long long>(page.cold_start_utc_ms)) + "\n";
    }
    family(&text, "switch_console_relay_start_time_seconds", "gauge", "When this relay's program started, since 1970.");
    text += "switch_console_relay_start_time_seconds " + seconds_text(gauges.relay_start_utc_ms) + "\n";
    family(&text, "switch_console_relay_replacements_total", "counter",
           "Replacements of the relay's program that kept the console.");
    text += "switch_console_relay_replacements_total " + std::to_string(page.relay_replacements) + "\n";
    family(&text, "switch_console_relay_starts_total", "counter",
           "Starts of the relay that found the console kept, by how the relay before had gone.");
    text += "switch_console_relay_starts_total{how=\"after_death\"} " + std::to_string(page.relay_starts_after_death) +
            "\n";
    family(&text, "switch_console_log_write_errors_total", "counter", "Times the log could not be written.");
    text += "switch_console_log_write_errors_total " + std::to_string(page.log_write_errors) + "\n";
    family(&text, "switch_console_output_bytes_total", "counter", "Bytes the console printed.");
    text += "switch_console_output_bytes_total " + std::to_string(page.output_bytes) + "\n";
    family(&text, "switch_console_log_not_logged_bytes_total", "counter",
           "Bytes of output left out of the log, printed faster than its bound allows.");
    text += "switch_console_log_not_logged_bytes_total " + std::to_string(page.log_not_logged_bytes) + "\n";
    family(&text, "switch_console_log_cutting", "gauge", "1 while output is left out of the log.");
    text += std::string("switch_console_log_cutting ") + (gauges.log_cutting ? "1" : "0") + "\n";
    family(&text, "switch_console_restart_due", "gauge",
           "1 while the console runs a program or library replaced on disk: a warm restart takes the new one in.");
    text += std::string("switch_console_restart_due ") + (gauges.restart_due ? "1" : "0") + "\n";
    family(&text, "switch_console_up", "gauge", "1 while the relay serves; 0 once it has ended (a stop, say).");
    text += std::string("switch_console_up ") + (gauges.up ? "1" : "0") + "\n";
    family(&text, "switch_console_info", "gauge", "The relay's version.");
    // The value stays 1, as the information is in the label. The version is not escaped, so it
    // must hold no quote, backslash or line break.
    text += "switch_console_info{version=\"" + gauges.version + "\"} 1\n";
    return text;
}

// Tries the page behind *fd, then a new shared one, then memory of this process. It takes over the
// descriptor passed in: one whose page cannot be used is closed.
MetricsPage *open_metrics(int *fd)
{
    struct stat st {};
    // The size is checked before mapping, because touching a mapped page beyond the end of its
    // file raises SIGBUS. A *fd of -1 goes straight on to a new page.
    if (*fd >= 0 && fstat(*fd, &st) == 0 && st.st_size >= static_cast<off_t>(kMetricsPageSize)) {
        void *mapped = mmap(nullptr, kMetricsPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
        // MAP_SHARED puts every count into the memory behind the descriptor, where a later relay
        // holding it finds them. The magic tells a page of counters from other contents.
        if (mapped != MAP_FAILED && static_cast<MetricsPage *>(mapped)->magic == kMetricsMagic)
            return static_cast<MetricsPage *>(mapped);
        if (mapped != MAP_FAILED)
            munmap(mapped, kMetricsPageSize);
    }
    if (*fd >= 0)
        close(*fd);
    *fd = memfd_create("switch-console-metrics", MFD_CLOEXEC);
    void *mapped = MAP_FAILED;
    // A new memfd is empty and needs its length before it is mapped.
    if (*fd >= 0 && ftruncate(*fd, kMetricsPageSize) == 0)
        mapped = mmap(nullptr, kMetricsPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
    if (mapped == MAP_FAILED) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
        // Static, so the pointer stays valid after the return. These counts end with the process;
        // the -1 in *fd tells main() that there is no descriptor to store.
        static MetricsPage own{};
        own.magic = kMetricsMagic;
        return &own;
    }
    MetricsPage *page = static_cast<MetricsPage *>(mapped);
    // The magic goes in after the clearing, which would wipe it; without it the next relay would
    // not accept the page.
    std::memset(page, 0, sizeof(*page));
    page->magic = kMetricsMagic;
    return page;
}

} // namespace relay
