// SPDX-License-Identifier: Apache-2.0
// The console restarted under the running relay, warm (the switch kept through the library's warm-boot file) or
// cold, with the socket, every client and every waiting line kept: from the request, through the wait for the
// console to be at rest, to the new console's first prompt.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "clients.h"
#include "deadlines.h"
#include "options.h"
#include "start.h"

namespace relay {

struct ConsoleRestart {
    enum class Stage {
        none,
        resting,  // no turn begins; waiting for the console to be at rest, until the asker's time runs out
        asked,    // the console was asked for a warm shutdown: its next prompt refuses, its end agrees
        closing,  // a cold restart: the console's input is closed, its end awaited
        starting, // the new console is started; it is up at its first prompt
    };
    Stage stage = Stage::none;
    unsigned long by = 0;
    std::string who; // the asker, as the log names it
    bool cold = false;
    long long deadline_ms = 0;
    unsigned long long prompts_at = 0;
    pid_t old_pid = -1;
    bool started_warm = false;
    std::string fell_back;     // why the console came up cold although a warm start was asked for
    std::string taken_in;      // what of the console was replaced on disk when the restart was asked, as --who says it
    long long shutdown_ms = 0; // how long the console's shutdown may take (--restart-timeout)
    long long shutdown_deadline_ms = 0; // once asked to shut down or its input closed: when it is killed
    bool killed = false;                // its shutdown did not end in time
    // A warm reboot of the host: once the console has shut down warm and its state is noted, systemd is asked to
    // reboot (with kexec: systemctl kexec); if it does not take it, the console starts again warm.
    bool reboot = false, kexec = false;
    std::string going; // once systemd took the reboot: what every client is told as the relay ends
};

// A request from a client: refused at once where it cannot be done (no warm-boot file, a console that does not know
// warm restarts, one under way), else the console is held to come to rest, which one not up yet comes to at its
// first prompt.
void begin_restart(const Clients::RestartRequest &request, const Options &options, long long now_ms, Relay &relay,
                   ConsoleRestart *restart);

// Each round, once the router is done: the console at rest is asked to end, a refusal is told, the new console's first
// prompt ends the restart, and the wait for rest ends when the asker's time does.
void step_restart(long long now_ms, Relay &relay, ConsoleRestart *restart);
// When the loop must look again without anything else to wake it: the end of the asker's time.
void restart_deadline(const ConsoleRestart &restart, Deadlines *deadlines);

// The console's output ended: where a restart asked for it, the next console is started (warm where the console
// removed the switch with its state written, else cold, and cold again at once after a warm start that failed) and
// true returned; false where the relay ends with the console, or (restart->going said) for a warm reboot that systemd
// took.
bool restart_when_ended(const Options &options, Relay &relay, ConsoleRestart *restart);

} // namespace relay
