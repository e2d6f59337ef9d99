// SPDX-License-Identifier: Apache-2.0
// Interrupting the command the console runs: who may, whether the library can take it (a SIGINT the library does
// not catch would end the console and bring the switch up again), and what the one who asked is told.
#pragma once

#include <sys/types.h>

#include <string>

#include "state.h"

namespace relay {

// How long after the signal a command still running is reported as such; no second signal is sent.
constexpr long long kInterruptVerdictMs = 3000;

struct InterruptAsk {
    unsigned long id = 0; // the connection that asks
    uid_t uid = 0;
    bool own = false;        // only this connection's own command may be interrupted
    bool admin = false;      // root, or a member of the admin group: another user's command too
    std::string admin_group; // the group that grants it, for the refusal
};

// What the one who asked is told (InterruptTold) and an interrupt waiting for its verdict (PendingInterrupt) are
// state.h's, as a replacement of the relay carries them.

enum class InterruptStep { refuse, nothing, send };

// Whether to send SIGINT for the command running (running, of client owner; nullptr for none), given whether the
// console catches it now. *told says what the asker is told for refuse and nothing, and what the command is.
InterruptStep decide_interrupt(const InterruptAsk &ask, const Running *running, unsigned long owner, bool catches,
                               long long now_ms, InterruptTold *told);

} // namespace relay
