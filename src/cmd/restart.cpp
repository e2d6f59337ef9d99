// SPDX-License-Identifier: Apache-2.0
// Asks the relay to restart the console under it once the console is at rest, warm (the switch kept) or cold, every
// client kept, and says how it went.
#include "modes.h"

#include <unistd.h>

#include <cstdlib>

namespace cmd {

int run_restart_console(Connection &connection, const Settings &settings, bool cold)
{
    const int protocol = await_protocol(connection, 5000);
    if (protocol >= 0 && protocol < 6)
        throw Ended{kNoRelay, "refused",
                    "switch-console-cmd: the relay running (protocol " + std::to_string(protocol) +
                        ") cannot restart the console under it: replace it first (systemctl reload "
                        "switch-console), which keeps the switch"};
    // The relay alone decides when the wait for rest is over, so that a console asked to restart is never left
    // half asked; "for ever" is as long as the relay takes.
    const long long wait = settings.timeout > 0 ? static_cast<long long>(settings.timeout * 1000) : 1LL << 40;
    send_frame(connection, relay::kRestartConsole, std::string(cold ? "cold " : "warm ") + std::to_string(wait));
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
    // "<exit status>\t<what to say>"
    const size_t tab = payload.find('\t');
    const int status = std::atoi(payload.substr(0, tab).c_str());
    const std::string text = (tab == std::string::npos ? payload : payload.substr(tab + 1)) + "\n";
    if (status == 0) {
        write_all(STDOUT_FILENO, text.data(), text.size());
        return 0;
    }
    const std::string said = "switch-console-cmd: " + text;
    write_all(STDERR_FILENO, said.data(), said.size());
    return status;
}

} // namespace cmd
