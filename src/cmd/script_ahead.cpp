// SPDX-License-Identifier: Apache-2.0
// A script sent to the relay ahead of its answers: a window of lines on their way, each answered and reported as its
// own, the lines the console has not begun taken back at a timeout, and what a relay that went may have run.
#include "script.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace cmd {

namespace {

// Lines sent ahead, at most this many and (past the first) this many bytes beyond the one the console runs.
constexpr size_t kAheadLines = 1024;
constexpr size_t kAheadBytes = 256u << 10;

// A line sent ahead, waiting for its answer.
struct Sent {
    std::string line;
    Result result;
    std::chrono::system_clock::time_point sent;
    std::chrono::steady_clock::time_point began, deadline; // once it is the first to be answered
};

// A script sent ahead of its answers. The relay writes its lines to the console one at a time, each once the one
// before is done, so each line's answer and result are its own exactly as when sent one by one; with -e it runs none
// after a failing line, and a timeout takes back every line the console has not begun. Returns at the script's
// end or its stop; the lines after a stop are read and reported not run by the caller.
} // namespace

void run_ahead(const Settings &settings, Connection &connection, Lines &lines, Report &report)
{
    send_frame(connection, relay::kStepwise, settings.stop_on_error ? "e" : "");
    const int timeout = timeout_ms(settings);
    std::deque<Sent> sent;
    size_t ahead_bytes = 0;
    auto start_timer = [&](Sent &first) {
        first.began = std::chrono::steady_clock::now();
        first.deadline = first.began + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    };
    bool stopped = false;
    size_t withdrawn = 0; // the last lines sent, which the relay took back unrun as it stopped
    std::string for_good; // ... and why, where no relay follows soon
    while (!stopped) {
        std::string line, frames;
        while ((sent.empty() || (sent.size() < kAheadLines && ahead_bytes < kAheadBytes)) && lines.take(&line)) {
            relay::append_frame(frames, relay::kCommand, line);
            ahead_bytes += line.size() + 1;
            sent.push_back(Sent{std::move(line), Result{}, std::chrono::system_clock::now(), {}, {}});
            if (sent.size() == 1)
                start_timer(sent.front());
        }
        if (!frames.empty()) {
            try {
                send_bytes(connection, frames);
            } catch (const Ended &) {
                // The relay has gone: what it said last, and its going, are read below.
            }
        }
        if (sent.empty() && lines.done())
            return;
        const bool room = sent.size() < kAheadLines && ahead_bytes < kAheadBytes;
        pollfd fds[2] = {{connection.fd, POLLIN, 0}, {room && !lines.ended ? STDIN_FILENO : -1, POLLIN, 0}};
        const int wait = sent.empty() || timeout < 0 ? -1 : ms_until(sent.front().deadline);
        flush_out();
        if (wait != 0 && poll(fds, 2, wait) < 0 && errno != EINTR)
            fail(kUsage, std::string("poll: ") + std::strerror(errno));
        if (fds[1].revents != 0)
            lines.read_some();
        try {
            if (fds[0].revents != 0)
                take_available(connection);
            char type;
            std::string payload;
            while (!sent.empty() && take_frame(connection, &type, &payload)) {
                // A line is done at its result, which the relay sends for each line the console took, those a
                // subshell read too; the prompt after it says nothing more.
                if (type == relay::kPrompt)
                    continue;
                if (type == relay::kWithdrawn) {
                    withdrawn = withdrawn_lines(payload, &for_good);
                    continue;
                }
                if (!take_answer(settings, type, payload, &sent.front().result))
                    relay_ended(type, payload);
                if (type != relay::kDone)
                    continue;
                Sent done = std::move(sent.front());
                sent.pop_front();
                ahead_bytes -= done.line.size() + 1;
                finish_line(done.result, done.sent, done.began);
                stopped = report.add(done.line, done.result, &connection);
                if (stopped)
                    break;
                if (!sent.empty())
                    start_timer(sent.front());
            }
            if (stopped || sent.empty() || timeout < 0 || ms_until(sent.front().deadline) > 0)
                continue;
            // The first line's time has run out: every line the console has not begun is taken back, this one
            // too if it waited for the console.
            Sent &first = sent.front();
            first.result.status = "timeout";
            first.result.rc = kTimedOut;
            size_t taken_back = 0;
            const std::string what = timed_out(connection, settings, &first.result, sent.size() - 1, &taken_back);
            first.result.msg = "switch-console-cmd: no prompt within " + seconds(settings.timeout) + " s; " + what;
            finish_line(first.result, first.sent, first.began);
            report.add(first.line, first.result, &connection);
            sent.pop_front();
            // A line the console began as the first one ended, just as its time ran out, runs on.
            const size_t begun = sent.size() - std::min(sent.size(), taken_back);
            for (size_t i = 0; i < begun; ++i) {
                Result runs = sent.front().result;
                runs.status = "timeout";
                runs.rc = kTimedOut;
                runs.msg = "switch-console-cmd: line " + std::to_string(report.index + 1) +
                           " was begun as the line before it ended, just as its time ran out: it runs, and its "
                           "output goes to the log";
                report.add(sent.front().line, runs, &connection);
                ++report.begun_after;
                sent.pop_front();
            }
            stopped = true;
        } catch (const Ended &ended) {
            // The relay went or refused: the line it had in hand ends so, and none after it ran; with none in hand,
            // the next line is the one that could not be sent.
            if (sent.empty()) {
                std::string next;
                if (lines.next(&next)) {
                    Result unsent;
                    end_line(unsent, ended);
                    unsent.start_ms = utc_ms(std::chrono::system_clock::now());
                    report.add(next, unsent, &connection);
                }
                return;
            }
            // Every line still sent was taken back unrun: none of them is in the relay's hands. Taken back for good,
            // the first ends the script with the relay's reason, and the rest are not run after it.
            if (withdrawn >= sent.size() && !for_good.empty()) {
                Sent &first = sent.front();
                end_line(first.result, ended);
                first.result.status = "not-run";
                first.result.msg = "switch-console-cmd: not run: " + for_good;
                finish_line(first.result, first.sent, first.began);
                report.add(first.line, first.result, &connection);
                sent.pop_front();
                stopped = true;
                continue;
            }
            if (withdrawn >= sent.size()) {
                stopped = true;
                continue;
            }
            Sent &first = sent.front();
            end_line_in_hand(first.result, ended);
            finish_line(first.result, first.sent, first.began);
            report.add(first.line, first.result, &connection);
            sent.pop_front();
            // A relay that died may have written the lines after it to the console, which may have begun them before
            // the relay that follows withdrew the rest; one that went in order withdrew them itself.
            if (ended.line == kClosedByRelay && connection.protocol >= 5 && !settings.stop_on_error) {
                for (const Sent &ahead : sent)
                    report.may_have_run(ahead.line);
                sent.clear();
            }
            stopped = true;
        }
    }
    // Lines sent and not run: the relay took them back, or never wrote them.
    for (const Sent &left : sent)
        report.not_run(left.line);
}

} // namespace cmd
