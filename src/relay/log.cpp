// SPDX-License-Identifier: Apache-2.0
// The relay's log: its clock, its events, the state carried to a relay that replaces this one; and the relay's own
// words on standard error. The rest of it by concern: the records' format and escapes (log_records.cpp), the
// console's output with its spans and its cutting (log_output.cpp); its file, written and rotated, is a LogWriter's
// (log_writer.h).
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace relay {

Log::Log()
{
    writer_.set_said([this](const std::string &text) { record("relay", text); });
}

void Log::open(const std::string &path)
{
    writer_.open(path);
}

void Log::set_bound(uint64_t max_bytes)
{
    writer_.set_bound(max_bytes);
    budget_ = LogBudget(max_bytes);
}

bool Log::flush()
{
    return writer_.flush();
}

void Log::write_partial()
{
    end_part();
}

namespace {

// Whether standard error is the journal's stream, which names the program on each line itself.
bool to_journal()
{
    static const bool journal = [] {
        const char *stream = std::getenv("JOURNAL_STREAM");
        struct stat st {};
        unsigned long long device = 0, inode = 0;
        return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
               fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
    }();
    return journal;
}

} // namespace

void say(const std::string &line)
{
    std::string text = (to_journal() ? "" : "switch-console-relay: ") + line + "\n";
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
        // Nowhere else to say it.
    }
}

void die(const std::string &line, int status)
{
    say(line);
    std::exit(status);
}

std::string now_utc()
{
    char text[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

long long now_utc_ms()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void Log::set_clock(long long now_ms)
{
    clock_ms_ = now_ms;
}

long long Log::clock() const
{
    if (clock_ms_ >= 0)
        return clock_ms_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Log::event(const std::string &text)
{
    record("relay", text);
    say(text);
}

LogState Log::state() const
{
    LogState state;
    state.unwritten = writer_.unwritten();
    state.partial = partial_;
    state.failing = writer_.failing();
    state.lost = writer_.lost();
    state.budget = budget_.state();
    state.cut = cut_;
    state.cut_total = cut_total_;
    state.cut_since_utc = cut_since_utc_;
    state.span_who = span_who_;
    state.span_command = span_command_;
    return state;
}

void Log::restore(LogState state)
{
    writer_.restore(std::move(state.unwritten), state.failing, state.lost);
    partial_ = std::move(state.partial);
    budget_.restore(state.budget);
    cut_ = state.cut;
    cut_total_ = state.cut_total;
    cut_since_utc_ = state.cut_since_utc;
    span_who_ = std::move(state.span_who);
    span_command_ = std::move(state.span_command);
}

} // namespace relay
