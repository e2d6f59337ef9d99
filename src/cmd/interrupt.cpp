// SPDX-License-Identifier: Apache-2.0
// Interrupts the command the console runs now, as Ctrl-C at a vendor's own prompt does, and says what it stopped:
// the relay signals the console only when the library catches SIGINT, so the switch is never taken down by it.
#include "modes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "json.h"

namespace cmd {

Interruption parse_interruption(const std::string &payload)
{
    // "<result>\t<command>\t<user>\t<uid>\t<ms>\t<why>"; the command may hold tabs, the rest do not.
    Interruption told;
    const size_t first = payload.find('\t'), last = payload.rfind('\t');
    const size_t ms_at = payload.rfind('\t', last - 1), uid_at = payload.rfind('\t', ms_at - 1),
                 user_at = payload.rfind('\t', uid_at - 1);
    if (first == std::string::npos || user_at == std::string::npos || user_at < first)
        return told;
    told.result = payload.substr(0, first);
    told.command = payload.substr(first + 1, user_at - first - 1);
    told.user = payload.substr(user_at + 1, uid_at - user_at - 1);
    told.uid = std::atoll(payload.c_str() + uid_at + 1);
    told.ms = std::atoll(payload.c_str() + ms_at + 1);
    told.why = payload.substr(last + 1);
    return told;
}

std::string interruption_text(const Interruption &told)
{
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.1f", static_cast<double>(told.ms) / 1000);
    const std::string what =
        "\"" + told.command + "\" of " + told.user + " (uid " + std::to_string(told.uid) + "), after " + seconds + " s";
    if (told.result == "interrupted")
        return "interrupted " + what;
    // The signal was sent, but no prompt came: the command was not seen to stop.
    if (told.result == "still-running")
        return "SIGINT sent to " + what + ", but it is " + told.why;
    if (told.result == "nothing-running")
        return "nothing to interrupt: " + told.why;
    return "not interrupted: " + (told.command.empty() ? "" : what + ": ") + told.why;
}

int interruption_status(const Interruption &told)
{
    return told.result == "interrupted"       ? 0
           : told.result == "still-running"   ? kTimedOut
           : told.result == "nothing-running" ? 1
                                              : kNoRelay;
}

int run_interrupt(Connection &connection, const Settings &settings)
{
    send_frame(connection, relay::kInterrupt, "");
    char type = 0;
    std::string payload;
    // The relay answers once the command has ended, or some seconds after the signal: the timeout leaves room.
    const int wait = timeout_ms(settings) < 0 ? -1 : std::max(timeout_ms(settings), 5000);
    for (;;) {
        if (!next_frame(connection, &type, &payload, wait))
            fail(kTimedOut, "the relay did not say within " + seconds(wait / 1000.0) + " s what it interrupted");
        if (type == relay::kInterrupted)
            break;
        if (type != relay::kNotice)
            relay_ended(type, payload);
    }
    const Interruption told = parse_interruption(payload);
    const int status = interruption_status(told);
    std::string line;
    if (settings.json)
        line = JsonObject()
                   .string("result", told.result)
                   .string("command", told.command)
                   .string("user", told.user)
                   .number("uid", told.uid)
                   .number("ran_ms", told.ms)
                   .string("why", told.why)
                   .line();
    else
        line = (status == kNoRelay ? "switch-console-cmd: " : "") + interruption_text(told) + "\n";
    write_all(status == kNoRelay && !settings.json ? STDERR_FILENO : STDOUT_FILENO, line.data(), line.size());
    return status;
}

} // namespace cmd
