// SPDX-License-Identifier: Apache-2.0
// The router's state carried to the router of a relay that replaces this one, and the console found again by a
// relay after one that died.
#include "router.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "protocol/protocol.h"
#include "router_texts.h"

namespace relay {

RouterState Router::state() const
{
    RouterState state;
    state.clients = clients_;
    state.started = started_;
    state.closed = closed_;
    state.reader = reader_.state();
    state.turns = turns_.state();
    state.input = input_.state();
    state.view = view_.state();
    return state;
}

void Router::restore(RouterState state)
{
    clients_ = std::move(state.clients);
    started_ = state.started;
    closed_ = state.closed;
    reader_.restore(std::move(state.reader));
    turns_.restore(std::move(state.turns));
    input_.restore(std::move(state.input));
    view_.restore(std::move(state.view));
    // A relay of an earlier layout did not tell the turns who went.
    for (const auto &[id, client] : clients_)
        if (client.gone)
            turns_.went(id);
    gone_ = 0;
    for (const auto &[id, client] : clients_)
        gone_ += client.gone;
    may_tell_.clear();
    may_tell_.insert(turns_.waiting().begin(), turns_.waiting().end());
    attached_.clear();
    watchers_.clear();
    for (const auto &[id, client] : clients_)
        if (!client.gone && client.mode != Mode::command)
            (client.mode == Mode::watcher ? watchers_ : attached_).insert(id);
}

void Router::adopt(Found found, unsigned long long written, long long now_utc)
{
    started_ = true;
    input_.start_at(written);
    // What the relay before wrote ahead and the console has not begun is nobody's now: its clients were told that
    // their lines may not have run.
    if (found != Found::cut_in_line && sink_.console_gates())
        sink_.withdraw_written(written);
    if (found == Found::cut_in_line) {
        input_closed();
    } else if (found == Found::busy) {
        add_client(kRelayBefore, 0, "relay-before");
        clients_.at(kRelayBefore).who = kRelayBeforeWho;
        command(kRelayBefore, "", now_utc);
        client_gone(kRelayBefore);
    }
}

} // namespace relay
