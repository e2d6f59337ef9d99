// SPDX-License-Identifier: Apache-2.0
// A one-shot command, and a script from standard input run a line at a time: each line's output is printed before
// the next line is sent, and each line's result (what the shell returned, a timeout, the relay gone) decides the
// exit status. With --json each line gives one JSON object instead of its bare output.
#include "modes.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "json.h"
#include "protocol/utc_text.h"

namespace cmd {

namespace {

// Standard output, gathered while answers come faster than one write each: written before any wait, before
// standard error is written, and once it is long.
std::string gOut;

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
std::string timed_out(Connection &connection, const Settings &settings, Result *result, size_t ahead = 0,
                      size_t *taken_back = nullptr)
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
                       ? "the command was interrupted, and is " + told.why + "; its output goes to the log"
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
                     " before the line's answer came (the relay went or died): the line may have run, and its "
                     "output is in the relay's log (/var/log/switch-console/console.log for the service)";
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

// Sends one line and reads its output up to its prompt, which is not printed. The timeout runs to the prompt,
// however much output comes before it.
Result run_line(Connection &connection, const Settings &settings, const std::string &line)
{
    Result result;
    const auto sent = std::chrono::system_clock::now();
    const auto began = std::chrono::steady_clock::now();
    const int timeout = timeout_ms(settings);
    const auto deadline = began + std::chrono::milliseconds(timeout);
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
            if (!take_answer(settings, type, payload, &result))
                relay_ended(type, payload);
        }
    } catch (const Ended &ended) {
        end_line_in_hand(result, ended);
    }
    finish_line(result, sent, began);
    return result;
}

// One --json object.
void print_json(const std::string &host, size_t index, const std::string &line, const Result &result)
{
    bool lossy = false;
    JsonObject object;
    object.text.reserve(256 + 2 * result.output.size());
    // A line the shell reported a failure for ran, and failed: its status says so, as failed and rc do.
    const bool shell_failure = result.status == "ok" && shell_failed(result);
    object.string("host", host)
        .number("index", static_cast<long long>(index))
        .string("command", line)
        .string("status", shell_failure ? "shell-failed" : result.status)
        .number("rc", result.rc)
        .boolean("failed", result.status != "ok" || shell_failed(result))
        .string("stdout", result.output, &lossy);
    if (lossy)
        object.boolean("stdout_lossy", true);
    object.lines("stdout_lines", result.output).string("msg", result.msg);
    if (result.shell.empty() || result.shell == "n")
        object.null("shell_status");
    else
        object.number("shell_status", std::atoll(result.shell.c_str()));
    object.string("start", relay::utc_ms_text(result.start_ms)).number("duration_ms", result.duration_ms);
    if (!result.waiting.empty())
        object.string("waiting", result.waiting);
    const std::string text = object.line();
    print(text.data(), text.size());
}

std::string host_name()
{
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return "";
    return name;
}

void say(const std::string &line)
{
    if (line.empty())
        return;
    const std::string text = line + "\n";
    flush_out();
    write_all(STDERR_FILENO, text.data(), text.size());
}

// Where the lines come from: the one of a one-shot, or standard input, read without blocking as the relay's
// answers are read too, so that a script written as it runs (by a program that waits for each answer) is followed.
struct Lines {
    const std::string *one = nullptr;
    bool given = false;
    std::string buffer;
    size_t at = 0;
    bool ended = false; // standard input has ended

    // The next whole line, or the last one without its newline once the input has ended.
    bool take(std::string *line)
    {
        if (one != nullptr) {
            if (given)
                return false;
            given = true;
            *line = *one;
            return true;
        }
        const size_t newline = buffer.find('\n', at);
        if (newline == std::string::npos && !(ended && at < buffer.size()))
            return false;
        const size_t end = newline == std::string::npos ? buffer.size() : newline;
        line->assign(buffer, at, end - at);
        at = newline == std::string::npos ? buffer.size() : newline + 1;
        if (at > (1u << 20)) {
            buffer.erase(0, at);
            at = 0;
        }
        return true;
    }
    // No line is left, nor will come.
    bool done() const
    {
        return one != nullptr ? given : ended && at == buffer.size();
    }
    // Reads what standard input has now, waiting for it when asked.
    void read_some()
    {
        char chunk[65536];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
        if (n > 0)
            buffer.append(chunk, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            ended = true;
    }
    // The next line, waiting for standard input as long as it takes.
    bool next(std::string *line)
    {
        while (!take(line)) {
            if (done())
                return false;
            read_some();
        }
        return true;
    }
};

// Why a script stopped at its line number (from 1), for standard error.
std::string stop_reason(const Settings &settings, size_t number, const Result &result)
{
    const std::string line = "line " + std::to_string(number);
    if (result.status == "timeout")
        return line + " timed out after " + seconds(settings.timeout) + " s";
    if (result.status == "ok")
        return line + " failed: " + shell_failure(result);
    if (result.status == "console-exited")
        return line + " did not finish: the relay ended the connection";
    return line + " was not sent: " + (result.status == "refused" ? "the relay refused this client" : "no relay");
}

// The lines' results in order: each said (and with --json written) as it comes, the first that stops the script
// kept, and the exit status made of them all.
struct Report {
    const Settings &settings;
    const bool script;
    const std::string host;
    bool any_failed = false, told_older = false;
    std::optional<Result> stop; // what stopped the run, and at which line
    size_t index = 0, stopped_at = 0;
    size_t maybe_ran = 0;   // lines after the stop, sent ahead to a relay that died: they may have run
    size_t begun_after = 0; // ... or begun by the console as the stop came: they run

    Report(const Settings &given, bool is_script)
        : settings(given), script(is_script), host(given.json ? host_name() : "")
    {
    }
    // The next line's result; returns whether it stops the script.
    bool add(const std::string &line, Result result, const Connection *connection)
    {
        if (connection != nullptr && connection->protocol == 0 && !told_older) {
            told_older = true;
            say("switch-console-cmd: the relay is older than this client and does not say what the shell "
                "returned; restarting switch-console.service brings that");
        }
        if (script && result.status == "ok" && shell_failed(result))
            result.msg = "switch-console-cmd: line " + std::to_string(index + 1) + ": " + shell_failure(result);
        if (settings.json)
            print_json(host, index, line, result);
        any_failed = any_failed || result.rc == kShellFailed;
        const bool stops_script = result.status != "ok" || (settings.stop_on_error && shell_failed(result));
        // A script stopped by -e is told so once, at the end, with what was not run.
        if (!(script && stops_script && result.status == "ok"))
            say(result.msg);
        if (stops_script && !stop) {
            stop = result;
            stopped_at = index;
        }
        ++index;
        return stops_script;
    }
    // A line after the stop that the relay, which died, may have written to the console: it may have run.
    void may_have_run(const std::string &line)
    {
        if (settings.json) {
            Result unknown = *stop;
            unknown.output.clear();
            unknown.shell.clear();
            unknown.msg = "switch-console-cmd: sent ahead before the relay died: it may have run, and its output is "
                          "in the relay's log";
            unknown.start_ms = utc_ms(std::chrono::system_clock::now());
            unknown.duration_ms = 0;
            print_json(host, index, line, unknown);
        }
        ++maybe_ran;
        ++index;
    }
    // A line after the stop: not run.
    void not_run(const std::string &line)
    {
        if (settings.json) {
            Result skipped;
            skipped.status = "not-run";
            skipped.rc = stop->rc;
            skipped.msg = "switch-console-cmd: not run: " + stop_reason(settings, stopped_at + 1, *stop);
            skipped.start_ms = utc_ms(std::chrono::system_clock::now());
            print_json(host, index, line, skipped);
        }
        ++index;
    }
    int finish()
    {
        if (!stop)
            return any_failed ? kShellFailed : 0;
        if (script) {
            std::string told = "switch-console-cmd: " + stop_reason(settings, stopped_at + 1, *stop);
            auto span = [](size_t first, size_t last) {
                return first == last ? "line " + std::to_string(first)
                                     : "lines " + std::to_string(first) + "-" + std::to_string(last);
            };
            const size_t first_after = stopped_at + 2 + begun_after;
            if (begun_after > 0)
                told += "; " + span(stopped_at + 2, first_after - 1) +
                        (begun_after == 1 ? " was begun and runs" : " were begun and run");
            if (maybe_ran > 0)
                told += "; " + span(first_after, first_after + maybe_ran - 1) + (maybe_ran == 1 ? " was" : " were") +
                        " sent ahead and may have run";
            if (index >= first_after + maybe_ran)
                told += "; " + span(first_after + maybe_ran, index) + " not run";
            say(told);
        }
        return stop->rc;
    }
};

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

// Runs the lines until they end or one stops the run; the rest are read and reported not run.
int run_lines(const Settings &settings, Lines &lines)
{
    std::optional<Connection> connection;
    // The relay could not be reached, or refused this client: the first line's result.
    std::optional<Result> unreachable;
    try {
        connection = connect_relay(settings);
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
        try {
            ahead = await_protocol(*connection, 10000) >= 4;
        } catch (const Ended &ended) {
            connection.reset();
            unreachable.emplace();
            end_line(*unreachable, ended);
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
