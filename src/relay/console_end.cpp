// SPDX-License-Identifier: Apache-2.0
// What the relay says, and exits with, as it ends with its console.
#include "console_end.h"

#include <sys/wait.h>

namespace relay {

ConsoleEndTold console_end_told(const ConsoleEnd &end)
{
    // A warm reboot the relay asked for ends it as asked.
    if (!end.going.empty())
        return {0, end.going};
    const int status = end.wait_status;
    ConsoleEndTold told;
    // A console found again ends as asked when the relay closed its input; else the service starts again.
    told.exit_status = !end.status_known   ? (end.closed_by_relay ? 0 : 1)
                       : WIFEXITED(status) ? WEXITSTATUS(status)
                                           : 128 + WTERMSIG(status);
    told.what = !end.status_known   ? "the console ended; its exit status is not known to this relay, which found it "
                                      "again after the relay that started it had gone"
                : WIFEXITED(status) ? "the console exited with status " + std::to_string(WEXITSTATUS(status))
                                    : "the console was ended by signal " + std::to_string(WTERMSIG(status));
    // The loader's status for a program or library it cannot find, before the switch was ever up.
    if (end.status_known && WIFEXITED(status) && WEXITSTATUS(status) == 127 && !end.started)
        told.what = "the console could not be run (status 127): " + end.console +
                    " or a library it needs, such as libsai.so.1, was not found";
    // Told to stop, the relay closed the console's input: a client is told that the service stopped, not only how
    // the console ended.
    if (end.stop_signal != 0 && !end.status_known)
        told.what = "the console ended as its input was closed";
    if (end.stop_signal != 0)
        told.what +=
            ", the relay stopped by signal " + std::to_string(end.stop_signal) + " (systemctl stop or restart)";
    return told;
}

} // namespace relay
