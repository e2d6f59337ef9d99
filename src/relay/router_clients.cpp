// SPDX-License-Identifier: Apache-2.0
// The router's clients: each one added, attached or watching, exclusive, gone; who each is and what it runs, as
// the list of clients says it.
#include "router.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "protocol/protocol.h"
#include "router_texts.h"

namespace relay {

void Router::add_client(unsigned long id, uid_t uid, std::string user)
{
    RouterClient &client = clients_[id];
    client.uid = uid;
    client.user = user.empty() ? std::to_string(uid) : std::move(user);
    client.who = client.user + "(" + std::to_string(uid) + ")#" + std::to_string(id);
    turns_.add(id);
}

std::string Router::running(unsigned long id) const
{
    return turns_.owner() == id ? view_.front_text() : "";
}

// A client as the log names it: user(uid)#client.
std::string Router::who(unsigned long id) const
{
    auto it = clients_.find(id);
    return it == clients_.end() ? "#" + std::to_string(id) : it->second.who;
}

Mode Router::mode(unsigned long id) const
{
    auto it = clients_.find(id);
    return it == clients_.end() ? Mode::command : it->second.mode;
}

void Router::exclusive(unsigned long id)
{
    turns_.client(id).exclusive = true;
}

bool Router::is_exclusive(unsigned long id) const
{
    const TurnClient *client = turns_.find(id);
    return client != nullptr && client->exclusive;
}

std::string Router::gone_holder_row() const
{
    if (turns_.left())
        return turns_.left_by() + "\tgone\t" + turns_.since() + "\t" + view_.front_text();
    // Listed from the moment its owner went, before the console has been seen to stay inside the command: what
    // holds the console is listed at every instant.
    auto it = clients_.find(turns_.owner());
    if (it == clients_.end() || !it->second.gone || view_.running() == 0)
        return "";
    return it->second.user + "\t" + std::to_string(it->second.uid) + "\tgone\t" + turns_.since() + "\t" +
           view_.front_text();
}

void Router::replay(unsigned long id, size_t lines)
{
    const std::string earlier = view_.recent(lines);
    if (!earlier.empty())
        sink_.to_client(id, kEarlier, earlier.data(), earlier.size());
}

void Router::attach(unsigned long id, size_t lines)
{
    clients_.at(id).mode = Mode::attached;
    attached_.insert(id);
    sink_.log_record("relay", "attach " + who(id));
    replay(id, lines);
    // While the console runs a command whose owner went, the relay does not know yet whether the command ends (the
    // console's prompt is next) or stays inside a subshell (the session takes it over, and its prompt is the
    // subshell's): the session is shown its prompt once that is known, at the turn's end or at the hand-over.
    if (started_ && !turns_.left() && turns_.owner() != 0 && !present(turns_.owner()) && !turns_.idle()) {
        unprompted_.insert(id);
        return;
    }
    // A session that attaches while a restarted console comes up is shown the new console's first prompt, which
    // those attached before the restart are not (they have theirs).
    if (!started_ && restarted_)
        unprompted_.insert(id);
    // A session attached once the switch is up is shown the prompt at once; before, the first one comes. One that
    // takes over a console left inside a subshell is shown the line the console is on, the subshell's prompt.
    if (started_ && turns_.owner() != id) {
        const std::string &shown = turns_.left() && !view_.partial().empty() ? view_.partial() : kConsolePrompt;
        sink_.to_client(id, kPrompt, shown.data(), shown.size());
    }
    hand_over_if_left();
}

void Router::watch(unsigned long id, size_t lines)
{
    clients_.at(id).mode = Mode::watcher;
    watchers_.insert(id);
    sink_.log_record("relay", "watch " + who(id));
    replay(id, lines);
    // After earlier lines, the line the console is on (its prompt, say), so that what comes next reads on from it;
    // without them, the prompt the console waits at, so that the next command shows after it.
    const std::string &partial = view_.partial();
    if (lines > 0 && !partial.empty())
        sink_.to_client(id, kOutput, partial.data(), partial.size());
    else if (lines == 0 && started_ && turns_.owner() == 0 && partial == kConsolePrompt)
        sink_.to_client(id, kOutput, kConsolePrompt.data(), kConsolePrompt.size());
}

void Router::client_gone(unsigned long id)
{
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second.gone)
        return;
    it->second.gone = true;
    turns_.went(id);
    attached_.erase(id);
    unprompted_.erase(id);
    watchers_.erase(id);
    if (it->second.mode != Mode::command)
        sink_.log_record("relay", "detach " + who(id));
    // An exclusive client's turn, or one whose lines the console has all taken, ends when it goes; one still
    // running passes on if the console stays inside it (see tick).
    if (turns_.owner() == id && turns_.idle() && !turns_.has_lines(id))
        end_turn();
    if (clients_.count(id) != 0)
        ++gone_;
    forget_if_done(id);
    // Clients that went with lines still to run are kept to a bound: past it, the lines of the one that went first
    // are let go, so that connections that send a line and go at once cannot make the relay hold ever more.
    for (auto oldest = clients_.begin(); gone_ > kMaxGoneWithLines && oldest != clients_.end();) {
        const unsigned long first = oldest->first;
        ++oldest;
        if (!clients_.at(first).gone || turns_.owner() == first)
            continue;
        withdraw(first, "more than " + std::to_string(kMaxGoneWithLines) + " clients that went had lines waiting");
        forget_if_done(first);
    }
}

void Router::forget_if_done(unsigned long id)
{
    auto it = clients_.find(id);
    if (it != clients_.end() && it->second.gone && !turns_.has_lines(id) && turns_.owner() != id) {
        --gone_;
        clients_.erase(it);
        turns_.remove(id);
    }
}

} // namespace relay
