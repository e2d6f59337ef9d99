// SPDX-License-Identifier: Apache-2.0
// An attached session read from a script or a pipe: the prompt, each line read sent, all output shown as it comes;
// end of input detaches, once the lines already sent have had their answers (within the timeout).
#include "modes.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cmd {

int run_attached(Connection &connection, const Settings &settings)
{
    // Read from a script, the session stays byte for byte what the console prints for it: no earlier lines
    // unless asked for.
    send_frame(connection, relay::kAttach, std::to_string(settings.replay < 0 ? 0 : settings.replay));
    std::string typed;
    bool input_open = true;
    bool first_prompt = true; // the one shown on attaching, before any line of this session
    size_t sent = 0, answered = 0;
    auto detach_by = std::chrono::steady_clock::now();
    for (;;) {
        if (!input_open && answered >= sent) {
            // At a terminal the shell's prompt comes next: on a line of its own, not after the console's.
            if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
                write_all(STDOUT_FILENO, "\n", 1);
            return 0;
        }
        int wait = -1;
        if (!input_open && timeout_ms(settings) >= 0) {
            wait = ms_until(detach_by);
            if (wait == 0)
                fail(kTimedOut, "no prompt within " + seconds(settings.timeout) + " s; detached");
        }
        pollfd fds[2] = {{connection.fd, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, wait) < 0) {
            if (errno == EINTR)
                continue;
            fail(kUsage, std::string("poll: ") + std::strerror(errno));
        }
        if (fds[0].revents) {
            take_available(connection);
            char type;
            std::string payload;
            while (next_frame(connection, &type, &payload, 0)) {
                if (type == relay::kOutput || type == relay::kPrompt) {
                    write_all(STDOUT_FILENO, payload.data(), payload.size());
                } else if (type == relay::kEarlier) {
                    const std::string shown = earlier_output(payload);
                    write_all(STDOUT_FILENO, shown.data(), shown.size());
                } else if (type == relay::kNotice) {
                    say_notice(payload);
                } else if (type != relay::kTaken && type != relay::kDone) {
                    relay_ended(type, payload);
                }
                count_answer(type, payload, &first_prompt, &answered);
            }
        }
        if (fds[1].revents) {
            char chunk[65536];
            ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // End of input: the session detaches and the console goes on.
                if (!typed.empty()) {
                    send_frame(connection, relay::kCommand, typed);
                    ++sent;
                }
                input_open = false;
                detach_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms(settings));
                continue;
            }
            typed.append(chunk, static_cast<size_t>(n));
            for (size_t end; (end = typed.find('\n')) != std::string::npos;) {
                send_frame(connection, relay::kCommand, typed.substr(0, end));
                ++sent;
                typed.erase(0, end + 1);
            }
        }
    }
}

} // namespace cmd
