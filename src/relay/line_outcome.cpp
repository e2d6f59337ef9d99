// SPDX-License-Identifier: Apache-2.0
// What became of a line the console has done: its outcome, whether its client's later lines stop, what is told.
#include "line_outcome.h"

namespace relay {

namespace {

bool failed(const LineEnd &line)
{
    return line.has_status && !line.status.empty() && line.status != "0";
}

} // namespace

Outcome outcome_of(const LineEnd &line)
{
    return line.interrupted       ? Outcome::interrupted
           : !line.client_present ? Outcome::timed_out
           : failed(line)         ? Outcome::shell_failed
                                  : Outcome::ok;
}

bool stops_client(const LineEnd &line)
{
    return line.stop_on_failure && line.has_status && line.status != "0";
}

std::string done_text(const LineEnd &line, long long began_utc_ms, long long ran_ms)
{
    return (line.has_status ? line.status.substr(0, 20) : std::string()) + "\t" + std::to_string(began_utc_ms) + "\t" +
           std::to_string(ran_ms);
}

} // namespace relay
