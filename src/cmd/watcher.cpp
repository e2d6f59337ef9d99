// SPDX-License-Identifier: Apache-2.0
// A watcher: everything the console prints, each command after its prompt as a terminal would have shown it, until
// the relay or the user ends it.
#include "modes.h"

#include <unistd.h>

namespace cmd {

int run_watcher(Connection &connection, const Settings &settings)
{
    send_frame(connection, relay::kWatch, std::to_string(settings.replay < 0 ? 0 : settings.replay));
    char type;
    std::string payload;
    for (;;) {
        next_frame(connection, &type, &payload, -1);
        if (type == relay::kOutput || type == relay::kPrompt) {
            write_all(STDOUT_FILENO, payload.data(), payload.size());
        } else if (type == relay::kEarlier) {
            const std::string shown = earlier_output(payload);
            write_all(STDOUT_FILENO, shown.data(), shown.size());
        } else if (type == relay::kShown) {
            // "<user> <uid>\n<command>"
            size_t end = payload.find('\n');
            std::string line = payload.substr(end + 1);
            if (settings.show_users) {
                size_t space = payload.find(' ');
                line +=
                    "    # " + payload.substr(0, space) + " (uid " + payload.substr(space + 1, end - space - 1) + ")";
            }
            line += "\n";
            write_all(STDOUT_FILENO, line.data(), line.size());
        } else if (type != relay::kTaken && type != relay::kNotice) {
            relay_ended(type, payload);
        }
    }
}

} // namespace cmd
