// SPDX-License-Identifier: Apache-2.0
// A script's lines and their report: where the lines come from, each line's result said (and with --json written) as
// it comes, the first that stops the script kept, and the exit status made of them all.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "json.h"
#include "line_answer.h"
#include "protocol/utc_text.h"

namespace cmd {

// One --json object.
inline void print_json(const std::string &host, size_t index, const std::string &line, const Result &result)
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

inline std::string host_name()
{
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return "";
    return name;
}

inline void say(const std::string &line)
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
inline std::string stop_reason(const Settings &settings, size_t number, const Result &result)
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

// A script sent ahead of its answers, as far as the relay's stepwise writing lets it: see script_ahead.cpp.
void run_ahead(const Settings &settings, Connection &connection, Lines &lines, Report &report);

} // namespace cmd
