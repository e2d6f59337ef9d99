// SPDX-License-Identifier: Apache-2.0
// The console's output in the log: in spans of the command it belongs to, within the log's budget, and where it was
// cut, how much was not logged.
#include "log.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace relay {

namespace {

// A piece of a line of output written as part, so that one with no newline costs no more than this.
constexpr size_t kLongestPart = 64u << 10;

} // namespace

void Log::output(const char *bytes, size_t size)
{
    if (writer_.bound() == 0) {
        log_output(bytes, size);
        return;
    }
    // The start of each command's output is logged whatever the rate, as its records are: a short answer is never
    // left out for a flood beside it.
    const size_t free = std::min(size, span_free_);
    span_free_ -= free;
    log_output(bytes, free);
    bytes += free;
    size -= free;
    if (size == 0)
        return;
    // Paid for as the log writes it, so that the budget bounds the log's bytes on disk, not the console's.
    const bool line_open = !partial_.empty();
    uint64_t wanted = 0, paid_for = 0;
    output_logged(bytes, size, line_open, UINT64_MAX, &wanted);
    const bool was_cutting = budget_.cutting();
    const size_t paid = budget_.take(static_cast<size_t>(wanted), clock());
    const size_t kept = paid == wanted ? size : output_logged(bytes, size, line_open, paid, &paid_for);
    const bool resumed = was_cutting && (kept > 0 || !budget_.cutting());
    if (resumed)
        logged_again();
    log_output(bytes, kept);
    if (kept == size)
        return;
    if (!was_cutting || resumed)
        cutting_began();
    cut_ += size - kept;
    cut_total_ += size - kept;
    if (metrics_ != nullptr)
        metrics_->log_not_logged_bytes += size - kept;
}

void Log::span(const std::string &who, const std::string &command)
{
    if (who == span_who_ && command == span_command_)
        return;
    tell_cut();
    span_who_ = who;
    span_command_ = command;
    span_free_ = kLoggedAtStart;
}

// The output not logged since the last record, said at the place it was printed.
void Log::tell_cut()
{
    if (cut_ == 0)
        return;
    const unsigned long long cut = cut_;
    cut_ = 0;
    end_part();
    start_line("relay");
    const std::string text = "not logged: " + std::to_string(cut) + " bytes of ";
    append(text.data(), text.size());
    if (span_who_.empty()) {
        append("output between commands\n", 24);
        return;
    }
    const std::string of = "the output of " + span_who_ + " \"";
    append_escaped(of.data(), of.size(), false);
    append_escaped(span_command_.data(), span_command_.size(), true);
    append("\"\n", 2);
}

void Log::cutting_began()
{
    cut_since_utc_ = now_utc_ms();
    cut_total_ = 0;
    event("the console prints faster than the log's bound allows (" + std::to_string(writer_.bound() / 16) +
          " bytes at once, then " + std::to_string(writer_.bound()) +
          " an hour): its output is not logged until it slows down; commands, their ends and the relay's own "
          "records still are");
}

void Log::logged_again()
{
    tell_cut();
    const long long seconds = (now_utc_ms() - cut_since_utc_ + 500) / 1000;
    event("the console's output is logged again: " + std::to_string(cut_total_) + " bytes of it were not logged in " +
          std::to_string(seconds) + " s");
    cut_total_ = 0;
    cut_since_utc_ = 0;
}

void Log::resume()
{
    if (writer_.bound() > 0 && budget_.resume(clock()))
        logged_again();
}

long long Log::resumes_at() const
{
    return writer_.bound() > 0 ? budget_.resumes_at() : -1;
}

void Log::log_output(const char *bytes, size_t size)
{
    while (size > 0) {
        const void *newline = std::memchr(bytes, '\n', size);
        const size_t take = newline ? static_cast<size_t>(static_cast<const char *>(newline) - bytes) : size;
        if (newline == nullptr && partial_.size() + take <= kLongestPart) {
            partial_.append(bytes, take);
            return;
        }
        // A whole line, or the start of one too long to hold: written now.
        start_line(newline ? "out" : "part");
        append_escaped(partial_.data(), partial_.size(), false);
        partial_.clear();
        append_escaped(bytes, take, false);
        append("\n", 1);
        const size_t used = newline ? take + 1 : take;
        bytes += used;
        size -= used;
    }
}

} // namespace relay
