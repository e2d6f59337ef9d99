// SPDX-License-Identifier: Apache-2.0
// Asks the relay to restart the console under it once the console is at rest, warm (the switch kept) or cold, every
// client kept, and says how it went.
#include "modes.h"

#include <unistd.h>

#include <cstdlib>

#include "json.h"

namespace cmd {

namespace {

// Asks the relay for a restart of the given kind ("warm", "cold", "reboot", "kexec"). The relay alone decides when
// the wait for rest is over, so that a console asked to restart is never left half asked; "for ever" is as long as
// the relay takes, and once the shutdown has begun nothing times out.
void ask_restart(Connection &connection, const Settings &settings, const char *kind)
{
    const long long wait = settings.timeout > 0 ? static_cast<long long>(settings.timeout * 1000) : 1LL << 40;
    send_frame(connection, relay::kRestartConsole, std::string(kind) + " " + std::to_string(wait));
}

// What the relay said came of it: "<exit status>\t<what to say>".
int told_status(const std::string &payload, std::string *text)
{
    const size_t tab = payload.find('\t');
    *text = tab == std::string::npos ? payload : payload.substr(tab + 1);
    return std::atoi(payload.substr(0, tab).c_str());
}

} // namespace

int run_restart_console(Connection &connection, const Settings &settings, bool cold)
{
    const int protocol = await_protocol(connection, 5000);
    if (protocol >= 0 && protocol < 6)
        throw Ended{kNoRelay, "refused",
                    "switch-console-cmd: the relay running (protocol " + std::to_string(protocol) +
                        ") cannot restart the console under it: replace it first (systemctl reload "
                        "switch-console), which keeps the switch"};
    ask_restart(connection, settings, cold ? "cold" : "warm");
    char type = 0;
    std::string payload;
    for (;;) {
        next_frame(connection, &type, &payload, -1);
        if (type == relay::kNotice) {
            say_notice(payload);
            continue;
        }
        if (type != relay::kRestarted)
            relay_ended(type, payload);
        break;
    }
    std::string text;
    const int status = told_status(payload, &text);
    text += "\n";
    if (status == 0) {
        write_all(STDOUT_FILENO, text.data(), text.size());
        return 0;
    }
    const std::string said = "switch-console-cmd: " + text;
    write_all(STDERR_FILENO, said.data(), said.size());
    return status;
}

namespace {

// What a warm reboot's outcome is called in --json, by the exit status the relay gave.
const char *reboot_result(int status)
{
    return status == 0 ? "rebooting" : status == kNoRelay ? "refused" : status == kTimedOut ? "timed-out" : "failed";
}

} // namespace

int run_warm_reboot(const Settings &settings, bool kexec)
{
    std::string rebooting; // the relay's word that systemd is being asked: the reboot is under way from then on
    auto said = [&settings](const char *result, int status, const std::string &text) {
        if (settings.json) {
            const std::string line =
                JsonObject().string("result", result).number("exit_status", status).string("message", text).line();
            write_all(STDOUT_FILENO, line.data(), line.size());
        } else {
            const std::string line = (status == 0 ? "" : "switch-console-cmd: ") + text + "\n";
            write_all(status == 0 ? STDOUT_FILENO : STDERR_FILENO, line.data(), line.size());
        }
        return status;
    };
    try {
        Connection connection = connect_relay(settings);
        const int protocol = await_protocol(connection, 5000);
        if (protocol >= 0 && protocol < 9)
            return said("refused", kNoRelay,
                        "the relay running (protocol " + std::to_string(protocol) +
                            ") cannot reboot the switch warm: replace it first (systemctl reload switch-console), "
                            "which keeps the switch");
        ask_restart(connection, settings, kexec ? "kexec" : "reboot");
        char type = 0;
        std::string payload;
        for (;;) {
            next_frame(connection, &type, &payload, -1);
            if (type == relay::kNotice) {
                say_notice(payload);
            } else if (type == relay::kRebooting) {
                rebooting = payload;
                if (!settings.json)
                    write_all(STDOUT_FILENO, (payload + "\n").data(), payload.size() + 1);
            } else if (type == relay::kRefused && rebooting.empty()) {
                return said("not-allowed", kNoRelay, relay_words(payload));
            } else if (type == relay::kRestarted) {
                break;
            } else {
                relay_ended(type, payload);
            }
        }
        std::string text;
        const int status = told_status(payload, &text);
        return said(reboot_result(status), status, text);
    } catch (const Ended &ended) {
        // Once systemd is being asked, a relay that goes went down with the host.
        if (!rebooting.empty())
            return settings.json ? said("rebooting", 0, rebooting) : 0;
        const char *result = ended.kind == "no-relay" ? "no-relay" : ended.kind == "refused" ? "not-allowed" : "failed";
        const std::string text = relay_words(ended.line);
        return said(result, ended.status,
                    text.compare(0, 20, "switch-console-cmd: ") == 0 ? text.substr(20)
                    : ended.kind == "refused"                        ? text
                                                                     : text + " (nothing says the reboot was asked)");
    }
}

} // namespace cmd
