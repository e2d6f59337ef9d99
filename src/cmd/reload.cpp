// SPDX-License-Identifier: Apache-2.0
// Asks the relay to replace its program by the one installed now, keeping the console and every client, and says
// how it went: what systemctl reload runs.
#include "modes.h"

#include <unistd.h>

namespace cmd {

int run_reload(Connection &connection, const Settings &settings)
{
    send_frame(connection, relay::kReload, "");
    char type = 0;
    std::string payload;
    if (!next_frame(connection, &type, &payload, timeout_ms(settings)))
        fail(kTimedOut, "the relay did not say within " + seconds(settings.timeout) + " s whether it was replaced");
    if (type == relay::kReplaced) {
        const std::string line = payload + "\n";
        write_all(STDOUT_FILENO, line.data(), line.size());
        return 0;
    }
    if (connection.protocol >= 0 && connection.protocol < 3)
        throw Ended{kNoRelay, "refused",
                    "switch-console-cmd: the relay running (protocol " + std::to_string(connection.protocol) +
                        ") is older than this client and cannot be replaced while it runs: restarting the service "
                        "replaces it, and brings the switch up again"};
    relay_ended(type, payload);
}

} // namespace cmd
