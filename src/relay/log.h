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
//   relay  an event of the relay's own
// In output and commands, a byte below 0x20 (a tab too), 0x7f and a backslash are written as \xHH and \\, so
// that the original bytes come back exactly: the text of out and part lines in order, a newline after each out.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "protocol/utc_text.h"
#include "state.h"

namespace relay {

// The relay's exit status when its options are wrong: a usage error, a value, the group. The unit does not start it
// again then; --check exits 1 instead, as a check does.
constexpr int kOptionsWrong = 2;

void say(const std::string &line);
[[noreturn]] void die(const std::string &line, int status = 1);
// The time of day in UTC, to the second and to the millisecond.
std::string now_utc();
long long now_utc_ms();

class Log {
  public:
    Log() = default;
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;
    ~Log();

    // Opens the log for appending, mode 0640 when it is made. At start a log that cannot be opened ends the relay;
    // later (on SIGHUP) the old one stays in use.
    void open(const std::string &path);
    // The console's output, as it comes.
    void output(const char *bytes, size_t size);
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

    // What the log holds and has not written, for a program that replaces the relay and opens the log again.
    LogState state() const;
    void restore(LogState state);

  private:
    void append(const char *bytes, size_t size);
    void put(const char *bytes, size_t size);
    void append_escaped(const char *bytes, size_t size, bool quoted);
    void start_line(const char *kind);
    void end_part();

    std::string path_;
    int fd_ = -1;
    std::string buffer_;
    size_t buffer_at_ = 0;
    std::string partial_; // output since its last newline, not yet written
    bool failing_ = false;
    unsigned long long lost_ = 0;
    std::string stamp_; // the time to the second and its point, for the second below
    long long stamp_second_ = -1;
    bool timed_ = false;
    timespec time_{};
};

} // namespace relay
