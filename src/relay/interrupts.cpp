// SPDX-License-Identifier: Apache-2.0
// Interrupting the command the console runs: the decision and what is told.
#include "interrupts.h"

namespace relay {

// The six fields keep their places even when empty: with no command running and a fresh
// InterruptTold this gives "nothing-running\t\t\t0\t0\tno command is running".
std::string InterruptTold::payload() const
{
    return result + "\t" + command + "\t" + user + "\t" + std::to_string(uid) + "\t" + std::to_string(ms) + "\t" + why;
}

InterruptStep decide_interrupt(const InterruptAsk &ask, const Running *running, unsigned long owner, bool catches,
                               long long now_ms, InterruptTold *told)
{
    if (running == nullptr || (ask.own && owner != ask.id)) {
        told->result = "nothing-running";
        told->why = running == nullptr ? "no command is running" : "the command running is not this one's";
        return InterruptStep::nothing;
    }
    told->command = running->text;
    told->user = running->user;
    told->uid = running->uid;
    told->ms = now_ms - running->started_ms;
    told->result = "refused";
    // A session that holds the console's command, taken over from a client that left it running, is its owner:
    // another user's command handed to it is its to stop.
    const bool holds = ask.own && owner == ask.id;
    if (running->uid != ask.uid && !ask.admin && !holds) {
        told->why =
            "interrupting another user's command needs root or group " +
            (ask.admin_group.empty() ? std::string("of --admin-group, which this relay has none of") : ask.admin_group);
        return InterruptStep::refuse;
    }
    if (!catches) {
        told->why = "the library has no handler for SIGINT: interrupting would end the console and bring the switch "
                    "up again";
        return InterruptStep::refuse;
    }
    told->result = "interrupted";
    return InterruptStep::send;
}

} // namespace relay
