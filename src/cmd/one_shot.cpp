// SPDX-License-Identifier: Apache-2.0
// A one-shot command, and a script from standard input: a line at a time to an older relay, each line's output
// printed before the next is sent, or ahead of the answers to one that writes a client's lines stepwise; each line's
// result (what the shell returned, a timeout, the relay gone) decides the exit status. With --json each line gives
// one JSON object instead of its bare output.
#include "modes.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "line_answer.h"
#include "script.h"

namespace cmd {

namespace {

// Sends one line and reads its output up to its prompt, which is not printed. The timeout runs to the prompt,
// however much output comes before it. A line the relay took back unrun as it stopped is sent again to the relay
// that follows, while the service comes back within the line's time.
Result run_line(Connection &connection, const Settings &settings, const std::string &line)
{
    Result result;
    const auto sent = std::chrono::system_clock::now();
    const auto began = std::chrono::steady_clock::now();
    const int timeout = timeout_ms(settings);
    const auto deadline = began + std::chrono::milliseconds(timeout);
    for (;;) {
        size_t withdrawn = 0;
        std::string for_good; // why the relay took the line back with no relay to follow soon
        try {
            send_frame(connection, relay::kCommand, line);
            char type;
            std::string payload;
            for (;;) {
                flush_out();
                int left = timeout >= 0 ? ms_until(deadline) : -1;
                if (left == 0 || !next_frame(connection, &type, &payload, left)) {
                    result.status = "timeout";
                    result.rc = kTimedOut;
                    result.msg = "switch-console-cmd: no prompt within " + seconds(settings.timeout) + " s; " +
                                 timed_out(connection, settings, &result);
                    break;
                }
                if (type == relay::kPrompt)
                    break;
                if (type == relay::kWithdrawn)
                    withdrawn = withdrawn_lines(payload, &for_good);
                else if (!take_answer(settings, type, payload, &result))
                    relay_ended(type, payload);
            }
        } catch (const Ended &ended) {
            // A connection that ended before the relay's first frame was never taken by a relay: a relay tells a
            // connection its protocol as it accepts it, before it reads anything from it, and one that stops lets
            // the connections it has not accepted go with its socket. The line never ran, as one taken back.
            const bool never_taken = connection.protocol < 0;
            if (withdrawn > 0 && !for_good.empty()) {
                end_line(result, ended);
                result.status = "not-run";
                result.msg = "switch-console-cmd: not run: " + for_good;
            } else if (withdrawn == 0 && !never_taken) {
                end_line_in_hand(result, ended);
            } else {
                // The relay that stops serves until its console has ended: the next one is looked for once it
                // has closed the connection, its socket gone with it.
                try {
                    char type;
                    std::string payload;
                    while (
                        !never_taken && ended.line != kClosedByRelay &&
                        next_frame(connection, &type, &payload, timeout >= 0 ? std::max(ms_until(deadline), 1) : -1)) {
                    }
                } catch (const Ended &) {
                }
                close(connection.fd);
                try {
                    connection = connect_waiting(settings, deadline);
                    result = Result{};
                    continue;
                } catch (const Ended &) {
                    // Not back in time, or stopped for good: said with what the relay said as it went.
                }
                end_line(result, ended);
                result.status = "not-run";
                result.msg = never_taken ? "switch-console-cmd: not run: the relay closed the connection before it "
                                           "took it (it was stopping), and no relay took it in time"
                                         : "switch-console-cmd: not run: the relay took the line back unrun as it "
                                           "stopped (" +
                                               ended.line + ")";
            }
        }
        break;
    }
    finish_line(result, sent, began);
    return result;
}

// Runs the lines until they end or one stops the run; the rest are read and reported not run.
int run_lines(const Settings &settings, Lines &lines)
{
    std::optional<Connection> connection;
    // The relay could not be reached, or refused this client: the first line's result.
    std::optional<Result> unreachable;
    try {
        // A service on its way back (a restart) is waited for, within the time the first line is given.
        connection = connect_waiting(settings, std::chrono::steady_clock::now() +
                                                   std::chrono::milliseconds(std::max(timeout_ms(settings), 0)));
        if (settings.exclusive)
            send_frame(*connection, relay::kExclusive, "");
    } catch (const Ended &ended) {
        unreachable.emplace();
        end_line(*unreachable, ended);
    }
    const bool script = lines.one == nullptr;
    Report report(settings, script);
    std::string line;
    // A relay that can write a script's lines one at a time is sent them ahead of its answers.
    bool ahead = false;
    if (script && connection) {
        const auto first_deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms(settings), 0));
        for (bool taken = false; !taken;) {
            try {
                ahead = await_protocol(*connection, 10000) >= 4;
                taken = true;
            } catch (const Ended &ended) {
                // Never taken by a relay (see run_line), no line sent: the next relay is looked for.
                close(connection->fd);
                try {
                    connection = connect_waiting(settings, first_deadline);
                    if (settings.exclusive)
                        send_frame(*connection, relay::kExclusive, "");
                    continue;
                } catch (const Ended &again) {
                    connection.reset();
                    unreachable.emplace();
                    end_line(*unreachable, again);
                    taken = true;
                }
            }
        }
    }
    if (ahead)
        run_ahead(settings, *connection, lines, report);
    for (; !report.stop && lines.next(&line);) {
        Result result = unreachable ? *unreachable : run_line(*connection, settings, line);
        if (unreachable)
            result.start_ms = utc_ms(std::chrono::system_clock::now());
        report.add(line, result, connection ? &*connection : nullptr);
    }
    while (lines.next(&line))
        report.not_run(line);
    if (unreachable && report.index == 0) {
        say(unreachable->msg);
        return unreachable->rc;
    }
    const int status = report.finish();
    flush_out();
    return status;
}

} // namespace

int run_one_shot(const Settings &settings, const std::string &line)
{
    Lines lines;
    lines.one = &line;
    return run_lines(settings, lines);
}

int run_script(const Settings &settings)
{
    Lines lines;
    return run_lines(settings, lines);
}

} // namespace cmd
