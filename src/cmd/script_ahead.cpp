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

// The window of lines on their way: what run_ahead's steps share.
struct Window {
    const Settings &settings;
    Connection &connection;
    Lines &lines;
    Report &report;
    int timeout; // ms for each line once it is the first to be answered; -1 for none
    std::deque<Sent> sent;
    size_t ahead_bytes = 0;
    bool stopped = false;
    size_t withdrawn = 0; // the last lines sent, which the relay took back unrun as it stopped
    std::string for_good; // ... and why, where no relay follows soon
};

bool room(const Window &w)
{
    return w.sent.size() < kAheadLines && w.ahead_bytes < kAheadBytes;
}

// The first line to be answered: its time runs from now.
void start_timer(const Window &w, Sent &first)
{
    first.began = std::chrono::steady_clock::now();
    first.deadline = first.began + std::chrono::milliseconds(w.timeout < 0 ? 0 : w.timeout);
}

// The lines read so far go out, as far as the window has room (one at least).
void send_more(Window &w)
{
    std::string line, frames;
    while ((w.sent.empty() || room(w)) && w.lines.take(&line)) {
        relay::append_frame(frames, relay::kCommand, line);
        w.ahead_bytes += line.size() + 1;
        w.sent.push_back(Sent{std::move(line), Result{}, std::chrono::system_clock::now(), {}, {}});
        if (w.sent.size() == 1)
            start_timer(w, w.sent.front());
    }
    if (frames.empty())
        return;
    try {
        send_bytes(w.connection, frames);
    } catch (const Ended &) {
        // The relay has gone: what it said last, and its going, are read below.
    }
}

// Until the relay says something, more of the script can be read, or the first line's time runs out.
void wait(Window &w)
{
    pollfd fds[2] = {{w.connection.fd, POLLIN, 0}, {room(w) && !w.lines.ended ? STDIN_FILENO : -1, POLLIN, 0}};
    const int wait = w.sent.empty() || w.timeout < 0 ? -1 : ms_until(w.sent.front().deadline);
    flush_out();
    if (wait != 0 && poll(fds, 2, wait) < 0 && errno != EINTR)
        fail(kUsage, std::string("poll: ") + std::strerror(errno));
    if (fds[1].revents != 0)
        w.lines.read_some();
    if (fds[0].revents != 0)
        take_available(w.connection);
}

// The answers that came: a line is done at its result, which the relay sends for each line the console took, those
// a subshell read too; the prompt after it says nothing more.
void take_answers(Window &w)
{
    char type;
    std::string payload;
    while (!w.sent.empty() && take_frame(w.connection, &type, &payload)) {
        if (type == relay::kPrompt)
            continue;
        if (type == relay::kWithdrawn) {
            w.withdrawn = withdrawn_lines(payload, &w.for_good);
            continue;
        }
        if (!take_answer(w.settings, type, payload, &w.sent.front().result))
            relay_ended(type, payload);
        if (type != relay::kDone)
            continue;
        Sent done = std::move(w.sent.front());
        w.sent.pop_front();
        w.ahead_bytes -= done.line.size() + 1;
        finish_line(done.result, done.sent, done.began);
        w.stopped = w.report.add(done.line, done.result, &w.connection);
        if (w.stopped)
            return;
        if (!w.sent.empty())
            start_timer(w, w.sent.front());
    }
}

// The first line's time has run out: every line the console has not begun is taken back, this one too if it waited
// for the console.
void time_out_first(Window &w)
{
    Sent &first = w.sent.front();
    first.result.status = "timeout";
    first.result.rc = kTimedOut;
    size_t taken_back = 0;
    const std::string what = timed_out(w.connection, w.settings, &first.result, w.sent.size() - 1, &taken_back);
    first.result.msg = "switch-console-cmd: no prompt within " + seconds(w.settings.timeout) + " s; " + what;
    finish_line(first.result, first.sent, first.began);
    w.report.add(first.line, first.result, &w.connection);
    w.sent.pop_front();
    // A line the console began as the first one ended, just as its time ran out, runs on.
    const size_t begun = w.sent.size() - std::min(w.sent.size(), taken_back);
    for (size_t i = 0; i < begun; ++i) {
        Result runs = w.sent.front().result;
        runs.status = "timeout";
        runs.rc = kTimedOut;
        runs.msg = "switch-console-cmd: line " + std::to_string(w.report.index + 1) +
                   " was begun as the line before it ended, just as its time ran out: it runs, and its output goes "
                   "to the log";
        w.report.add(w.sent.front().line, runs, &w.connection);
        ++w.report.begun_after;
        w.sent.pop_front();
    }
    w.stopped = true;
}

// The relay went or refused: the line it had in hand ends so, and none after it ran; with none in hand, the next
// line is the one that could not be sent. Returns true where the script is done with.
bool relay_went(Window &w, const Ended &ended)
{
    if (w.sent.empty()) {
        std::string next;
        if (w.lines.next(&next)) {
            Result unsent;
            end_line(unsent, ended);
            unsent.start_ms = utc_ms(std::chrono::system_clock::now());
            w.report.add(next, unsent, &w.connection);
        }
        return true;
    }
    w.stopped = true;
    // Every line still sent was taken back unrun: none of them is in the relay's hands. Taken back for good, the
    // first ends the script with the relay's reason, and the rest are not run after it.
    if (w.withdrawn >= w.sent.size()) {
        if (!w.for_good.empty()) {
            Sent &first = w.sent.front();
            end_line(first.result, ended);
            first.result.status = "not-run";
            first.result.msg = "switch-console-cmd: not run: " + w.for_good;
            finish_line(first.result, first.sent, first.began);
            w.report.add(first.line, first.result, &w.connection);
            w.sent.pop_front();
        }
        return false;
    }
    Sent &first = w.sent.front();
    end_line_in_hand(first.result, ended);
    finish_line(first.result, first.sent, first.began);
    w.report.add(first.line, first.result, &w.connection);
    w.sent.pop_front();
    // A relay that died may have written the lines after it to the console, which may have begun them before the
    // relay that follows withdrew the rest; one that went in order withdrew them itself.
    if (ended.line == kClosedByRelay && w.connection.protocol >= 5 && !w.settings.stop_on_error) {
        for (const Sent &ahead : w.sent)
            w.report.may_have_run(ahead.line);
        w.sent.clear();
    }
    return false;
}

} // namespace

// A script sent ahead of its answers. The relay writes its lines to the console one at a time, each once the one
// before is done, so each line's answer and result are its own exactly as when sent one by one; with -e it runs none
// after a failing line, and a timeout takes back every line the console has not begun. Returns at the script's
// end or its stop; the lines after a stop are read and reported not run by the caller.
void run_ahead(const Settings &settings, Connection &connection, Lines &lines, Report &report)
{
    send_frame(connection, relay::kStepwise, settings.stop_on_error ? "e" : "");
    Window w{settings, connection, lines, report, timeout_ms(settings), {}, 0, false, 0, ""};
    while (!w.stopped) {
        send_more(w);
        if (w.sent.empty() && lines.done())
            return;
        try {
            wait(w);
            take_answers(w);
            if (!w.stopped && !w.sent.empty() && w.timeout >= 0 && ms_until(w.sent.front().deadline) == 0)
                time_out_first(w);
        } catch (const Ended &ended) {
            if (relay_went(w, ended))
                return;
        }
    }
    // Lines sent and not run: the relay took them back, or never wrote them.
    for (const Sent &left : w.sent)
        report.not_run(left.line);
}

} // namespace cmd
