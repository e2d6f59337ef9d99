// SPDX-License-Identifier: Apache-2.0
// What the router's clock decides: clients waiting long told why, lines held back from a console that may be in a
// subshell written, and a turn whose owner went passed on.
#include "router.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "protocol/protocol.h"
#include "router_texts.h"

namespace relay {

long long Router::tick()
{
    const long long now = sink_.now_ms();
    long long next = -1;
    auto sooner = [&next](long long wait) { next = next < 0 ? wait : std::min(next, wait); };
    // A console that has taken every byte written from the pipe and shows no prompt may be inside a subshell: lines
    // held back from it are written after a moment, and a turn whose owner has gone passes on.
    const unsigned long owner = turns_.owner();
    const TurnClient *owning = turns_.find(owner);
    const bool held = owning != nullptr && !owning->lines.empty();
    const bool left = owning != nullptr && !present(owner) && !held && !turns_.left();
    if ((held || left) && !turns_.idle() && !input_.pending()) {
        const long long emptied = input_.emptied_at();
        if (sink_.input_queued() > 0) {
            input_.set_emptied_at(-1);
            sooner(5);
        } else if (emptied < 0) {
            input_.set_emptied_at(now);
            feed();
            sooner(kSubshellWaitMs);
        } else if (now - emptied < kSubshellWaitMs) {
            sooner(kSubshellWaitMs - (now - emptied));
        } else if (held) {
            turns_.release_held(true);
            feed();
        } else {
            mark_left(owner);
            hand_over_if_left();
        }
    }
    // A client that waits long for another's command is told why, once.
    for (auto next_id = may_tell_.begin(); next_id != may_tell_.end();) {
        const unsigned long id = *next_id;
        TurnClient *waiting = turns_.find_mutable(id);
        // One that stops waiting now is looked at again when it next queues a line or its turn ends.
        if (waiting == nullptr || waiting->lines.empty() || waiting->told_waiting || !present(id) ||
            id == turns_.owner()) {
            next_id = may_tell_.erase(next_id);
            continue;
        }
        if (turns_.owner() == 0) {
            ++next_id;
            continue;
        }
        TurnClient &client = *waiting;
        // Behind a client that went, nothing will change by waiting: that is said at once.
        const long long waited = now - client.waiting_since, tell_after = turns_.left() ? 0 : kTellWaitingMs;
        if (waited < tell_after) {
            sooner(tell_after - waited);
            ++next_id;
            continue;
        }
        next_id = may_tell_.erase(next_id);
        client.told_waiting = true;
        const std::string told = waiting_notice(holder(), now - turns_.started_ms(), sink_.may_interrupt_others(id));
        sink_.to_client(id, kNotice, told.data(), told.size());
    }
    // An owner held back for reading slowly, at rest with lines waiting, which no prompt will wake: its next line
    // goes once it has caught up, and its turn ends on the clock as any other's, so that the console never waits for
    // it while others do.
    const unsigned long resting = turns_.owner();
    if (resting != 0 && turns_.idle() && turns_.has_lines(resting) && input_.all_taken() && !closed_) {
        if (turns_.holding(now))
            end_turn();
        else
            feed();
    }
    // The slice of a turn that others wait behind ends on the clock. (The owner may have changed above, and the one
    // that went been forgotten.)
    if (turns_.has_lines(turns_.owner())) {
        const long long slice = turns_.slice_ms();
        if (slice > 0 && !turns_.holding(now))
            sooner(std::max(0LL, slice - (now - turns_.started_ms())));
    }
    return next;
}

} // namespace relay
