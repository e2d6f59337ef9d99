// SPDX-License-Identifier: Apache-2.0
// Whose turn it is at the console's input: the waiting line, the slices and the hand-over.
#include "turns.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace relay {

void Turns::queue(unsigned long id, std::string text, long long received_ms, long long now)
{
    TurnClient &client = state_.clients.at(id);
    ++client.received;
    if (client.lines.empty()) {
        client.waiting_since = now;
        client.told_waiting = false;
        if (state_.owner != id)
            wait(id);
    }
    client.queued += text.size() + 1;
    client.lines.push_back(PendingLine{std::move(text), received_ms, now});
}

PendingLine Turns::take_line(unsigned long id)
{
    TurnClient &client = state_.clients.at(id);
    PendingLine line = std::move(client.lines.front());
    client.lines.pop_front();
    client.queued -= line.text.size() + 1;
    ++client.written;
    state_.idle = false;
    return line;
}

long long Turns::slice_ms() const
{
    long long slice = 0;
    for (unsigned long id : state_.waiting) {
        const TurnClient *client = find(id);
        if (id == state_.owner || client == nullptr || client->lines.empty())
            continue;
        if (client->last_turn_ms < 0)
            return kSliceMs;
        slice = kSharedSliceMs;
    }
    return slice;
}

bool Turns::holding(long long now) const
{
    const TurnClient *owner = find(state_.owner);
    if (owner == nullptr || owner->exclusive || state_.release_held)
        return false;
    if (state_.draining)
        return true;
    const long long slice = slice_ms();
    return slice > 0 && now - state_.started_ms >= slice;
}

unsigned long Turns::start(long long now)
{
    if (state_.draining)
        return 0;
    // Each client is passed over once at most: one that went is moved behind, so that a start costs the same
    // however many went with lines.
    for (std::deque<unsigned long> *line : {&state_.waiting, &state_.gone_waiting})
        while (!line->empty()) {
            unsigned long id = line->front();
            line->pop_front();
            const TurnClient *client = find(id);
            if (client == nullptr || client->lines.empty())
                continue;
            if (client->gone && line == &state_.waiting) {
                state_.gone_waiting.push_back(id);
                continue;
            }
            state_.owner = id;
            state_.started_ms = now;
            state_.release_held = false;
            return id;
        }
    return 0;
}

// Waiting clients are served the one whose last turn ended longest ago first, and those that never had one before
// all: so a one-shot among scripts pipelining waits for one short slice, and no script waits for ever behind others
// that take turns.
void Turns::wait(unsigned long id)
{
    const long long last = state_.clients.at(id).last_turn_ms;
    // Sought from the back, where a turn that ended now, or a client that never had one among clients that all did,
    // goes at once however many wait.
    auto at = state_.waiting.end();
    while (at != state_.waiting.begin()) {
        const TurnClient *other = find(*(at - 1));
        if (other != nullptr && other->last_turn_ms <= last)
            break;
        --at;
    }
    state_.waiting.insert(at, id);
}

unsigned long Turns::end(long long now)
{
    const unsigned long id = state_.owner;
    state_.owner = 0;
    state_.left = false;
    state_.left_by.clear();
    state_.idle = true;
    auto it = state_.clients.find(id);
    if (it == state_.clients.end())
        return id;
    it->second.last_turn_ms = now;
    // Lines it sent that were held back wait for its next turn, after the clients waiting now.
    if (!it->second.lines.empty()) {
        it->second.waiting_since = now;
        it->second.told_waiting = false;
        wait(id);
    }
    return id;
}

void Turns::hand_over(unsigned long to, long long now)
{
    state_.owner = to;
    state_.started_ms = now;
    state_.left = false;
    state_.left_by.clear();
    // Its own lines, waiting until now, go to the console as they come from now on.
    for (auto at = state_.waiting.begin(); at != state_.waiting.end();)
        at = *at == to ? state_.waiting.erase(at) : at + 1;
}

size_t Turns::withdraw(unsigned long id)
{
    auto it = state_.clients.find(id);
    if (it == state_.clients.end())
        return 0;
    const size_t lines = it->second.lines.size();
    it->second.lines.clear();
    it->second.queued = 0;
    // It waits once at most, and a client that queued lately waits near the back.
    auto at = std::find(state_.waiting.rbegin(), state_.waiting.rend(), id);
    if (at != state_.waiting.rend())
        state_.waiting.erase(std::next(at).base());
    return lines;
}

} // namespace relay
