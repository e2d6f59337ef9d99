// SPDX-License-Identifier: Apache-2.0
// The relay's log, an audit trail: each line a UTC time, a kind and what it records, the console's output escaped
// so that no output can pass for a record; written so that neither the console nor the clients ever wait for it.
// And the relay's own words on standard error, which the journal keeps.
//
// A line is "<time> <kind> <text>", the time as 2026-12-24T19:40:07.123Z. The kinds:
//   out    a line of the console's output, which ended with a newline
//   part   a piece of a line of output without its newline (the line goes on in the next out or part line)
//   cmd    a command given to the console: user(uid)#client "command" [arrived=<time>]
//   end    a command the console's loop has finished: user(uid)#client <seconds> s
//   relay  an event of the relay's own, or what the log left out: "not logged: N bytes of the output of
//          user(uid)#client "command"" (or "of output between commands") where output came faster than the log's
//          bound allows, at the place the bytes were printed (the first 256 bytes of each command's output, and of
//          the output between two commands, are always logged)
// In output and commands, a byte below 0x20 (a tab too), 0x7f and a backslash are written as \xHH and \\, so
// that the original bytes come back exactly: the text of out and part lines in order, a newline after each out.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "log_budget.h"
#include "log_writer.h"
#include "metrics.h"
#include "protocol/utc_text.h"
#include "state.h"

namespace relay {

// The relay's exit status when its options are wrong: a usage error, a value, the group. The unit does not start it
// again then; --check exits 1 instead, as a check does.
constexpr int kOptionsWrong = 2;

void say(const std::string &line);
[[noreturn]] void die(const std::string &line, int status = 1);

// What the log writes for output, which its budget pays for: each line's time, kind and newline with the line's
// first byte (so a line the log is in the middle of, line_open, costs its bytes alone), each byte as it is escaped.
// Returns how many of size bytes, from their start, cost no more than room, and their cost in *cost.
size_t output_logged(const char *bytes, size_t size, bool line_open, uint64_t room, uint64_t *cost);
// The time of day in UTC, to the second and to the millisecond.
std::string now_utc();
long long now_utc_ms();

class Log {
  public:
    Log();
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    // The bound on the log's space, its file and the rotated copies beside it together, given before it is
    // opened: the file is rotated once it holds an eighth of the bound, never inside a line, the least recently
    // written copies are removed, logrotate's as well as the relay's, and output beyond the first 256 bytes of a
    // command's that comes faster than its budget (log_budget.h) is not logged. 0 for none.
    void set_bound(uint64_t max_bytes);
    // Opens the log for appending, mode 0640 when it is made. At start a log that cannot be opened ends the relay;
    // later (on SIGHUP) the old one stays in use.
    void open(const std::string &path);
    // The console's output, as it comes.
    void output(const char *bytes, size_t size);
    // Whose command the output from now on belongs to, for the record of what was not logged; who "" between
    // commands.
    void span(const std::string &who, const std::string &command);
    // A line of the given kind: text as it is (its control bytes escaped all the same), then, when quoted is not
    // empty or quote is set, quoted escaped between double quotes, then after.
    void record(const char *kind, const std::string &text, const std::string &quoted = "", bool quote = false,
                const std::string &after = "");
    // An event of the relay's own, in the log and on standard error.
    void event(const std::string &text);
    // Output since its last newline becomes a part record, to be written with the next flush: the relay does so
    // before it waits, so that nothing printed waits in it for more, where a relay that died would lose it.
    void write_partial();
    // Writes what the log holds. While the log cannot be written, what it
    // could not take is kept up to a bound, and the rest counted and told in the log once it can be written again.
    // Returns true while something waits to be written.
    bool flush();
    // The time the lines from now on are stamped with, read once for a round of the poll loop rather than for each
    // line; a Log never given one reads the clock for each line.
    void set_time(const timespec &now);
    // The monotonic clock in milliseconds for the round, which the budget is counted by.
    void set_clock(long long now_ms);
    // Where the log counts its write errors and the bytes it leaves out.
    void set_metrics(MetricsPage *metrics)
    {
        metrics_ = metrics;
        writer_.set_metrics(metrics);
    }
    // Output is logged again once the budget has filled while the console was quiet: the loop wakes then.
    void resume();
    long long resumes_at() const;
    // Since when output is not logged (UTC milliseconds, 0 while all of it is) and how many bytes of it so far.
    long long cut_since() const
    {
        return cut_since_utc_;
    }
    unsigned long long cut_total() const
    {
        return cut_total_;
    }

    // What the log holds and has not written, for a program that replaces the relay and opens the log again.
    LogState state() const;
    void restore(LogState state);

  private:
    void log_output(const char *bytes, size_t size);
    void tell_cut();
    void cutting_began();
    void logged_again();
    long long clock() const;
    void append(const char *bytes, size_t size)
    {
        writer_.append(bytes, size);
    }
    void put(const char *bytes, size_t size)
    {
        writer_.put(bytes, size);
    }
    void append_escaped(const char *bytes, size_t size, bool quoted);
    void start_line(const char *kind);
    void end_part();

    LogWriter writer_;
    std::string partial_; // output since its last newline, not yet written
    std::string stamp_;   // the time to the second and its point, for the second below
    long long stamp_second_ = -1;
    bool timed_ = false;
    timespec time_{};
    long long clock_ms_ = -1;
    LogBudget budget_;
    unsigned long long cut_ = 0, cut_total_ = 0;
    long long cut_since_utc_ = 0;
    std::string span_who_, span_command_;
    MetricsPage *metrics_ = nullptr;
    static constexpr size_t kLoggedAtStart = 256; // of each command's output, and of output between commands
    size_t span_free_ = kLoggedAtStart;
};

} // namespace relay
