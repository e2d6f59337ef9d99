// SPDX-License-Identifier: Apache-2.0
// What became of one line sent to the relay: its answer read frame by frame, its output printed (or kept for --json),
// its result, and what is done when its time runs out or the relay goes.
#include "line_answer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json.h"
#include "protocol/utc_text.h"

namespace cmd {

namespace {

std::string gOut;

} // namespace

void flush_out()
{
    if (gOut.empty())
        return;
    write_all(STDOUT_FILENO, gOut.data(), gOut.size());
    gOut.clear();
}

void print(const char *bytes, size_t size)
{
    gOut.append(bytes, size);
    if (gOut.size() >= (64u << 10))
        flush_out();
}

long long utc_ms(std::chrono::system_clock::time_point when)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// The line was ended by the relay's going or its refusal; what it printed before stays.
void end_line(Result &result, const Ended &ended)
{
    result.status = ended.kind;
    result.rc = ended.status;
    result.msg = ended.line;
}

bool shell_failed(const Result &result)
{
    return !result.shell.empty() && result.shell != "0";
}

// Why the shell's result is a failure, for standard error.
std::string shell_failure(const Result &result)
{
    return result.shell == "n" ? "the switch library has no diagnostic shell; the line was not run"
                               : "the shell returned " + result.shell;
}

size_t withdrawn_lines(const std::string &payload, std::string *for_good)
{
    const size_t tab = payload.find('\t');
    if (tab != std::string::npos)
        *for_good = payload.substr(tab + 1);
    return std::strtoull(payload.c_str(), nullptr, 10);
}

// Waits for the relay's answer of the given type to a request, the line's own output passed on meanwhile. Returns
// false when it did not come within the milliseconds given.
bool answer_of(Connection &connection, const Settings &settings, Result *result, char wanted, std::string *payload,
               int wait_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    char type;
    for (;;) {
        flush_out();
        if (!next_frame(connection, &type, payload, ms_until(deadline)))
            return false;
        if (type == wanted)
            return true;
        if (type == relay::kOutput) {
            if (settings.json)
                result->output += *payload;
            else
                print(payload->data(), payload->size());
        } else if (type == relay::kMessage || type == relay::kRefused) {
            relay_ended(type, *payload);
        }
    }
}

// A line whose timeout ran out: taken back if the console has not begun it, so that it never runs; else it goes
// on, or with --interrupt-on-timeout is interrupted. Says which, for the line's message.
// With lines sent after it (ahead of them), the line itself was taken back only if more than those were; how
// many were is left in *taken_back.
std::string timed_out(Connection &connection, const Settings &settings, Result *result, size_t ahead,
                      size_t *taken_back)
{
    const bool asks = connection.protocol >= 3;
    std::string payload;
    if (asks) {
        send_frame(connection, relay::kWithdraw, "");
        const bool answered = answer_of(connection, settings, result, relay::kWithdrawn, &payload, 5000);
        const size_t count = answered ? std::strtoull(payload.c_str(), nullptr, 10) : 0;
        if (taken_back != nullptr)
            *taken_back = count;
        if (count > ahead) {
            result->status = "not-run";
            return "not run: it waited for the console" +
                   (result->waiting.empty() ? std::string() : " (" + result->waiting + ")") + " and was taken back";
        }
    }
    if (asks && settings.interrupt_on_timeout) {
        send_frame(connection, relay::kInterrupt, "own");
        if (answer_of(connection, settings, result, relay::kInterrupted, &payload, 10000)) {
            const Interruption told = parse_interruption(payload);
            return told.result == "interrupted" ? "the command was interrupted"
                   : told.result == "still-running"
                       ? "SIGINT was sent to the command, but it is " + told.why + "; its output goes to the log"
                       : "the command goes on in the console (" + interruption_text(told) +
                             "), and its output goes to the log";
        }
    }
    return result->waiting.empty() ? "the command goes on in the console and its output goes to the log"
                                   : "the command was still " + result->waiting +
                                         "; it runs when the console is free, and its output goes to the log";
}

// Takes a frame of a line's answer that is not its end: its output (printed, or kept for --json), its result, and
// what the relay says of the client it waits for. Returns false for any other frame.
bool take_answer(const Settings &settings, char type, const std::string &payload, Result *result)
{
    if (type == relay::kOutput) {
        if (settings.json)
            result->output += payload;
        else
            print(payload.data(), payload.size());
    } else if (type == relay::kDone) {
        // "<status>\t<start>\t<ms>"
        const size_t tab = payload.find('\t'), second = payload.find('\t', tab + 1);
        result->shell = payload.substr(0, tab);
        if (second != std::string::npos) {
            result->start_ms = std::atoll(payload.c_str() + tab + 1);
            result->duration_ms = std::atoll(payload.c_str() + second + 1);
        }
    } else if (type == relay::kNotice) {
        // Only a person at a terminal is told at once; a script's standard error gets it with a timeout.
        result->waiting = payload;
        if (!settings.json && isatty(STDERR_FILENO)) {
            flush_out();
            say_notice(payload);
        }
    } else {
        return type == relay::kTaken;
    }
    return true;
}

// The line in the relay's hands when it went or refused: ended so. Gone without a word while the line was in its
// hands, the relay died, say: a relay started again finds the console, which runs the line on, and what it prints
// goes to the log.
void end_line_in_hand(Result &result, const Ended &ended)
{
    end_line(result, ended);
    if (ended.line == kClosedByRelay)
        result.msg = std::string(kClosedByRelay) +
                     " before the line's answer came (the relay went or died, or dropped this client without its "
                     "reason reaching it): the line may have run, and its "
                     "output is in the relay's log (/var/log/switch-console/console.log for the service, which root "
                     "reads) and, while it is recent, in what a watcher is shown first (switch-console-cmd -w -n "
                     "100)";
}

// The line's answer has ended (its prompt came, or the relay went): its start and duration as the client saw them
// when the relay gave none, and a failure the shell reported.
void finish_line(Result &result, std::chrono::system_clock::time_point sent,
                 std::chrono::steady_clock::time_point began)
{
    if (result.start_ms < 0) {
        result.start_ms = utc_ms(sent);
        result.duration_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    }
    if (result.status == "ok" && shell_failed(result)) {
        result.rc = kShellFailed;
        result.msg = "switch-console-cmd: " + shell_failure(result);
    }
}

} // namespace cmd
