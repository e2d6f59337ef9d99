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

// Opens the log for appending. At start a log that cannot be opened ends the relay; later (on SIGHUP) the old one
// stays in use.
void open_log(const std::string &path);
void log_bytes(const char *bytes, size_t size);
// A line of the relay's own, on a line of its own, followed by what it quotes (a command), whose control bytes are
// shown as \xHH, so that no command can forge a line of the log.
void log_line(const std::string &line, const std::string &quoted = "");
// Writes what the log holds. While the log cannot be written, what it could not take is kept up to a bound, and the
// rest counted and told in the log once it can be written again. Returns true while something waits to be written.
bool flush_log();

} // namespace relay
