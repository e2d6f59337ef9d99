// SPDX-License-Identifier: Apache-2.0
// Whose turn it is at the console's input: the waiting line, served round robin, the slice a turn runs for while
// others wait, the clients that keep the console for all their lines, and the turn of a client that went, handed
// over.
#pragma once

#include <cstddef>
#include <string>

#include "state.h"

namespace relay {

// How long a turn runs before it is ended at a prompt where the console has taken all of its lines, when another
// client waits: a one-shot behind eight clients pipelining waits for at most eight such slices, well under what a
// person notices, and ending a turn costs about the console's wait for one write, a few hundredths of a slice.
constexpr long long kSliceMs = 2;
// ... when only clients that have had a turn already wait, as scripts pipelining do: they share the console in
// slices this long, so that the cost of ending turns stays a few thousandths of the console's time.
constexpr long long kSharedSliceMs = 20;

class Turns {
  public:
    void add(unsigned long id)
    {
        state_.clients[id];
    }
    void remove(unsigned long id)
    {
        state_.clients.erase(id);
    }
    // The client's connection has gone: its lines, if any wait, run only when no connected client waits.
    void went(unsigned long id)
    {
        if (TurnClient *client = find_mutable(id))
            client->gone = true;
    }
    bool has(unsigned long id) const
    {
        return state_.clients.count(id) != 0;
    }
    TurnClient &client(unsigned long id)
    {
        return state_.clients.at(id);
    }
    TurnClient *find_mutable(unsigned long id)
    {
        auto it = state_.clients.find(id);
        return it == state_.clients.end() ? nullptr : &it->second;
    }
    const TurnClient *find(unsigned long id) const
    {
        auto it = state_.clients.find(id);
        return it == state_.clients.end() ? nullptr : &it->second;
    }

    // A line of the client's, which waits for its turn unless it is the owner.
    void queue(unsigned long id, std::string text, long long received_ms, long long now);
    // The next of the owner's lines, off its queue, to be written.
    PendingLine take_line(unsigned long id);
    bool has_lines(unsigned long id) const
    {
        const TurnClient *client = find(id);
        return client != nullptr && !client->lines.empty();
    }

    // How long the owner's turn runs while others wait: short when a client waits with its first command, longer
    // when only clients that have had a turn already do; 0 when nobody waits.
    long long slice_ms() const;
    // Whether the owner's further lines wait for its next turn: its slice has run and another client waits.
    bool holding(long long now) const;
    // The next waiting client with lines, made the owner: a connected one first; 0 when none waits.
    unsigned long start(long long now);
    // When the turn began, as the list of clients shows it: read from the clock only once a turn has begun.
    void set_since(std::string since)
    {
        state_.since = std::move(since);
    }
    // The owner's turn ends; it waits again if it has lines left. Returns who it was.
    unsigned long end(long long now);
    // The turn passes to to, which waits no longer.
    void hand_over(unsigned long to, long long now);
    // The owner went with the console inside a command.
    void mark_left(std::string left_by)
    {
        state_.left = true;
        state_.left_by = std::move(left_by);
    }

    unsigned long owner() const
    {
        return state_.owner;
    }
    bool idle() const
    {
        return state_.idle;
    }
    void set_idle(bool idle)
    {
        state_.idle = idle;
    }
    void release_held(bool release)
    {
        state_.release_held = release;
    }
    // While the running command is being interrupted, nothing more of the owner's is written: the signal is for it,
    // not for a line after it.
    void hold_for_interrupt(bool hold)
    {
        state_.interrupting = hold;
    }
    bool interrupting() const
    {
        return state_.interrupting;
    }
    // While the console is to be restarted, no turn begins and the owner's turn ends at its next prompt as though
    // its slice had run; an exclusive owner keeps it, and the restart waits.
    void drain(bool draining)
    {
        state_.draining = draining;
    }
    bool draining() const
    {
        return state_.draining;
    }
    // The client's lines not yet written, taken back; how many.
    size_t withdraw(unsigned long id);
    bool left() const
    {
        return state_.left;
    }
    const std::string &left_by() const
    {
        return state_.left_by;
    }
    long long started_ms() const
    {
        return state_.started_ms;
    }
    const std::string &since() const
    {
        return state_.since;
    }
    const std::deque<unsigned long> &waiting() const
    {
        return state_.waiting;
    }

    const TurnsState &state() const
    {
        return state_;
    }
    void restore(TurnsState state)
    {
        state_ = std::move(state);
    }

  private:
    void wait(unsigned long id);

    TurnsState state_;
};

} // namespace relay
