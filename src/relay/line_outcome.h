// SPDX-License-Identifier: Apache-2.0
// What became of a line the console has done, as its prompt says: the outcome it is counted by, whether its client's
// later lines stop there, and what its client is told.
#pragma once

#include <string>

#include "metrics.h"

namespace relay {

// What the prompt after a line says of it, and what the relay knows of it.
struct LineEnd {
    bool interrupted = false;     // it was sent an interrupt
    bool client_present = true;   // its client still waits for it
    bool has_status = false;      // the line was the shell's own (not one a subshell read)
    std::string status;           // what the shell returned, as the prompt's count says it; "" for none
    bool stop_on_failure = false; // its client asked that no line run after one that fails
};

// The outcome it is counted by. No status of its own (a subshell's line, a console that says none) is no failure.
Outcome outcome_of(const LineEnd &line);

// Whether its client's later lines are let go: it asked so, and the shell said the line failed.
bool stops_client(const LineEnd &line);

// "<status>\t<start>\t<ms>" for its client (kDone): the status at most 20 bytes (a sign and 19 digits), as the
// count's reading allows; none for a line without a status of its own.
std::string done_text(const LineEnd &line, long long began_utc_ms, long long ran_ms);

} // namespace relay
