// SPDX-License-Identifier: Apache-2.0
// A one-shot command, and a script from standard input run a line at a time: each line's output is printed before
// the next line is sent.
#include "modes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace cmd {

namespace {

// Prints the output of one command up to its prompt, which is not printed. The timeout runs to the prompt, however
// much output comes before it.
void print_response(Connection &connection, const Settings &settings)
{
    const int timeout = timeout_ms(settings);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    char type;
    std::string payload;
    std::string waiting; // what the relay said of the client the command waits for
    for (;;) {
        int left = timeout >= 0 ? ms_until(deadline) : -1;
        if (left == 0 || !next_frame(connection, &type, &payload, left)) {
            if (!waiting.empty())
                fail(kTimedOut, "no prompt within " + seconds(settings.timeout) + " s; the command was still " +
                                    waiting + "; it runs when the console is free, and its output goes to the log");
            fail(kTimedOut, "no prompt within " + seconds(settings.timeout) +
                                " s; the command goes on in the console and its output goes to the log");
        }
        if (type == relay::kOutput) {
            write_all(STDOUT_FILENO, payload.data(), payload.size());
        } else if (type == relay::kPrompt) {
            return;
        } else if (type == relay::kNotice) {
            // Only a person at a terminal is told at once; a script's standard error gets it with a timeout.
            waiting = payload;
            if (isatty(STDERR_FILENO))
                say_notice(payload);
        } else if (type != relay::kTaken) {
            relay_ended(type, payload);
        }
    }
}

} // namespace

int run_one_shot(Connection &connection, const Settings &settings, const std::string &line)
{
    if (settings.exclusive)
        send_frame(connection, relay::kExclusive, "");
    send_frame(connection, relay::kCommand, line);
    print_response(connection, settings);
    return 0;
}

int run_script(Connection &connection, const Settings &settings)
{
    if (settings.exclusive)
        send_frame(connection, relay::kExclusive, "");
    char *line = nullptr;
    size_t capacity = 0;
    for (;;) {
        ssize_t length = getline(&line, &capacity, stdin);
        if (length < 0)
            break;
        if (length > 0 && line[length - 1] == '\n')
            --length;
        send_frame(connection, relay::kCommand, std::string(line, static_cast<size_t>(length)));
        print_response(connection, settings);
    }
    std::free(line);
    return 0;
}

} // namespace cmd
