// SPDX-License-Identifier: Apache-2.0
// What became of one line sent to the relay: its answer read frame by frame, its output printed (or kept for --json),
// its result, and what is done when its time runs out or the relay goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "modes.h"

namespace cmd {

// Standard output, gathered while answers come faster than one write each: written before any wait, before
// standard error is written, and once it is long.
void print(const char *bytes, size_t size);
void flush_out();

// What became of one line.
struct Result {
    std::string status = "ok"; // as --json names it
    int rc = 0;                // the exit status this line alone gives
    std::string msg;           // the line standard error gets, empty when all went well
    std::string output;        // what it printed, kept for --json
    std::string shell;         // what the shell returned, as the relay says it: decimal, "n" for no shell, "" unknown
    long long start_ms = -1;   // when the console began it, UTC, milliseconds since 1970; -1 until known
    long long duration_ms = 0;
    std::string waiting; // what the relay said of the client the line waited for
};

long long utc_ms(std::chrono::system_clock::time_point when);
// How many lines the relay says it took back (kWithdrawn), and *for_good why, where it gave a reason: no relay
// follows soon, and they end not run.
size_t withdrawn_lines(const std::string &payload, std::string *for_good);
// The line was ended by the relay's going or its refusal; what it printed before stays.
void end_line(Result &result, const Ended &ended);
bool shell_failed(const Result &result);
// Why the shell's result is a failure, for standard error.
std::string shell_failure(const Result &result);
// Waits for the relay's answer of the given type to a request, the line's own output passed on meanwhile. Returns
// false when it did not come within the milliseconds given.
bool answer_of(Connection &connection, const Settings &settings, Result *result, char wanted, std::string *payload,
               int wait_ms);
// A line whose timeout ran out: taken back if the console has not begun it, so that it never runs; else it goes
// on, or with --interrupt-on-timeout is interrupted. Says which, for the line's message.
// With lines sent after it (ahead of them), the line itself was taken back only if more than those were; how
// many were is left in *taken_back.
std::string timed_out(Connection &connection, const Settings &settings, Result *result, size_t ahead = 0,
                      size_t *taken_back = nullptr);
// Takes a frame of a line's answer that is not its end: its output (printed, or kept for --json), its result, and
// what the relay says of the client it waits for. Returns false for any other frame.
bool take_answer(const Settings &settings, char type, const std::string &payload, Result *result);
// The line in the relay's hands when it went or refused: ended so. Gone without a word while the line was in its
// hands, the relay died, say: a relay started again finds the console, which runs the line on, and what it prints
// goes to the log.
void end_line_in_hand(Result &result, const Ended &ended);
// The line's answer has ended (its prompt came, or the relay went): its start and duration as the client saw them
// when the relay gave none, and a failure the shell reported.
void finish_line(Result &result, std::chrono::system_clock::time_point sent,
                 std::chrono::steady_clock::time_point began);

} // namespace cmd
