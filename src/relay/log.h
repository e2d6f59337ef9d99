// SPDX-License-Identifier: Apache-2.0
// The relay's log, the console's output and a line for each command, written so that neither the console nor the
// clients ever wait for it; and the relay's own words on standard error, which the journal keeps.
#pragma once

#include <cstddef>
#include <string>

namespace relay {

void say(const std::string &line);
[[noreturn]] void die(const std::string &line);
std::string now_utc();

class Log {
  public:
    Log() = default;
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;
    ~Log();

    // Opens the log for appending. At start a log that cannot be opened ends the relay; later (on SIGHUP) the old
    // one stays in use.
    void open(const std::string &path);
    void bytes(const char *bytes, size_t size);
    // A line of the relay's own, on a line of its own, followed by what it quotes (a command), whose control bytes
    // are shown as \xHH, so that no command can forge a line of the log.
    void line(const std::string &line, const std::string &quoted = "");
    // Writes what the log holds. While the log cannot be written, what it could not take is kept up to a bound, and
    // the rest counted and told in the log once it can be written again. Returns true while something waits to be
    // written.
    bool flush();

  private:
    void append(const char *bytes, size_t size);
    void put(const char *bytes, size_t size);

    std::string path_;
    int fd_ = -1;
    std::string buffer_;
    size_t buffer_at_ = 0;
    bool at_line_start_ = true;
    bool failing_ = false;
    unsigned long long lost_ = 0;
};

} // namespace relay
