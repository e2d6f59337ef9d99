// SPDX-License-Identifier: Apache-2.0
// What every client is told, and what the relay exits with, when the console has ended and no console follows under
// this relay: how it ended, why (a stop, a warm reboot), and a console that could not be run at all said as that.
#pragma once

#include <string>

namespace relay {

struct ConsoleEnd {
    bool status_known = true;     // the relay started the console (one found again ends unseen)
    int wait_status = 0;          // as waitpid says it, where known
    bool closed_by_relay = false; // the relay closed the console's input (a stop, or a line cut by a relay that died)
    bool started = false;         // the console came to its first prompt
    int stop_signal = 0;          // the signal that told the relay to stop; 0 for none
    std::string going;            // a warm reboot systemd took: what the relay says as it ends
    std::string console;          // the console's program, for a console that could not be run
};

struct ConsoleEndTold {
    int exit_status = 0;
    std::string what; // for the log, the journal and every client
};

ConsoleEndTold console_end_told(const ConsoleEnd &end);

} // namespace relay
