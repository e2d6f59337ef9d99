// SPDX-License-Identifier: Apache-2.0
// The relay's connected clients, each served: its frames read and handed to the router, its output queued within
// its bounds and flushed, a client that breaks them marked to be dropped, and who is connected. Accepting and
// shedding connections is admission.cpp's.
#include "clients.h"

#include <malloc.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "listener.h"
#include "log.h"
#include "falling_behind.h"
#include "protocol/protocol.h"
#include "router.h"

namespace relay {

// In admission.cpp: sends as far as the socket takes it now.
bool send_some(int fd, const std::string &bytes, size_t *at);

namespace {

// Frames are queued in chunks of about this size.
constexpr size_t kChunk = 64u << 10;
// Room made at once for a long command as its first bytes come.
constexpr size_t kRoomAhead = 256u << 10;
void queue_frame(Client &client, char type, const char *bytes, size_t size)
{
    if (client.out.empty() || client.out.back().size() + kHeaderSize + size > kChunk)
        client.out.emplace_back();
    append_frame(client.out.back(), type, bytes, size);
    client.behind += kHeaderSize + size;
}

size_t replay_count(const char *payload, size_t length)
{
    size_t lines = 0;
    for (size_t i = 0; i < length && payload[i] >= '0' && payload[i] <= '9'; ++i)
        lines = std::min<size_t>(lines * 10 + static_cast<size_t>(payload[i] - '0'), 1u << 20);
    return lines;
}

size_t behind(const Client &client)
{
    return client.behind;
}

} // namespace

Clients::Clients(ClientLimits limits, Log &log, MetricsPage &metrics)
    : limits_(std::move(limits)), log_(log), metrics_(metrics)
{
}

Clients::~Clients()
{
    for (auto &[id, client] : clients_)
        close(client.fd);
    for (Leaving &gone : leaving_)
        close(gone.fd);
}

void Clients::drop_later(Client &client, const std::string &reason, char type)
{
    if (client.dropping.empty()) {
        client.dropping = reason;
        client.dropping_type = type;
    }
}

// A client too far behind: the log says why, its pending output is let go at once, and it is told at the end of the
// round.
void Clients::drop_behind(Client &client, const std::string &logged, const std::string &told)
{
    log_.event("drop " + client.user + "(" + std::to_string(client.uid) + "): " + logged);
    drop_later(client, told, kMessage);
    // A frame the socket has taken part of is kept, so that what the client reads stays whole frames.
    pending_total_ -= behind(client);
    const bool started = !client.out.empty() && client.out_at > 0;
    while (client.out.size() > (started ? 1u : 0u))
        client.out.pop_back();
    if (!started)
        client.out_at = 0;
    client.behind = started ? client.out.front().size() - client.out_at : 0;
    pending_total_ += behind(client);
}

// The bound over all clients: past it, the one furthest behind goes, until the rest fit.
void Clients::keep_pending_bounded()
{
    while (pending_total_ > limits_.max_pending) {
        Client *furthest = nullptr;
        for (auto &[id, client] : clients_)
            if (client.dropping.empty() && (furthest == nullptr || behind(client) > behind(*furthest)))
                furthest = &client;
        if (furthest == nullptr)
            return;
        const std::string why = "disconnected: furthest behind when the output waiting for all clients passed " +
                                std::to_string(limits_.max_pending) + " bytes";
        ++metrics_.dropped[static_cast<size_t>(Drop::too_much_waiting)];
        drop_behind(*furthest, why, why);
    }
}

void Clients::send(unsigned long id, char type, const char *bytes, size_t size)
{
    auto it = clients_.find(id);
    if (it == clients_.end() || !it->second.dropping.empty())
        return;
    Client &client = it->second;
    const bool session = sessions_.count(id) != 0;
    auto gap = left_out_.find(id);
    const BehindStep step = behind_step(session, gap == left_out_.end() ? 0 : gap->second, type == kOutput,
                                        behind(client), kHeaderSize + size, limits_.max_behind);
    if (step == BehindStep::leave_out) {
        left_out_[id] += size;
        return;
    }
    if (step == BehindStep::say_left_out_then_queue)
        end_gap(id);
    queue_frame(client, type, bytes, size);
    pending_total_ += kHeaderSize + size;
    // A long answer is sent as it comes, as far as the socket takes it, rather than held to the end of the round;
    // short ones wait for the round, so that they go out together. A client that is gone is found there.
    if (behind(client) >= (256u << 10))
        flush(client);
    // A client that does not keep up is dropped, so that neither the console nor the other clients wait for it.
    if (step == BehindStep::drop && client.dropping.empty()) {
        ++metrics_.dropped[static_cast<size_t>(Drop::fell_behind)];
        drop_behind(client, "disconnected: more than " + std::to_string(limits_.max_behind) + " bytes behind",
                    "disconnected: more than " + std::to_string(limits_.max_behind) + " bytes of output behind");
    }
    keep_pending_bounded();
}

void Clients::end_gap(unsigned long id)
{
    auto gap = left_out_.find(id);
    if (gap == left_out_.end())
        return;
    Client &client = clients_.at(id);
    log_.event("left out " + std::to_string(gap->second) + " bytes of output for " + client.user + "(" +
               std::to_string(client.uid) + ")#" + std::to_string(id) + ", a session more than " +
               std::to_string(limits_.max_behind) + " bytes behind");
    const std::string told = left_out_notice(gap->second, limits_.max_behind);
    left_out_.erase(gap);
    queue_frame(client, kNotice, told.data(), told.size());
    pending_total_ += kHeaderSize + told.size();
}

void Clients::end_gaps()
{
    while (!left_out_.empty())
        end_gap(left_out_.begin()->first);
}

// Takes a client out of the relay and the router, and hands back what it held.
Client Clients::forget(Router &router, unsigned long id)
{
    auto it = clients_.find(id);
    Client client = std::move(it->second);
    pending_total_ -= behind(client);
    incoming_total_ -= client.in.size();
    clients_.erase(it);
    sessions_.erase(id);
    left_out_.erase(id);
    router.client_gone(id);
    return client;
}

void Clients::close_client(Router &router, unsigned long id)
{
    if (clients_.find(id) != clients_.end())
        close(forget(router, id).fd);
}

// Sends what a client has pending, as far as its socket takes it now. Returns false when the client is gone.
bool Clients::flush(Client &client)
{
    while (!client.out.empty()) {
        std::string &front = client.out.front();
        const size_t before = client.out_at;
        const bool open = send_some(client.fd, front, &client.out_at);
        client.behind -= client.out_at - before;
        pending_total_ -= client.out_at - before;
        if (!open)
            return false;
        if (client.out_at < front.size())
            break;
        client.out.pop_front();
        client.out_at = 0;
    }
    return true;
}

// Takes the whole frames a client has sent. Returns false when the client breaks the protocol.
bool Clients::frames(Router &router, unsigned long id)
{
    size_t at = 0;
    for (;;) {
        Client &client = clients_.at(id);
        if (!client.dropping.empty())
            break;
        char type = 0;
        size_t length = 0;
        const bool whole = frame_at(client.in.data() + at, client.in.size() - at, &type, &length);
        if (client.in.size() - at < kHeaderSize)
            break;
        // A command carries its line, an attach or watch at most a count of lines to replay, the rest nothing.
        const bool takes_payload = type == kCommand || ((type == kAttach || type == kWatch) && length <= 20) ||
                                   (type == kInterrupt && length <= 3) || (type == kStepwise && length <= 1) ||
                                   (type == kRestartConsole && length <= 32);
        if ((!takes_payload && length > 0) || length > kMaxCommand)
            return false;
        if (!whole)
            break;
        client.heard = true;
        const bool all_sent = at == 0 && client.in.size() == kHeaderSize + length;
        const char *payload = client.in.data() + at + kHeaderSize;
        at += kHeaderSize + length;
        const bool watcher = router.mode(id) == Mode::watcher;
        // A client of the watch group alone may watch, list and ask who the relay is, never send a line.
        if ((type == kAttach || type == kCommand || type == kExclusive || type == kInterrupt) &&
            !(client.rights & kMayRun)) {
            refuse_for_role(client, type == kInterrupt ? "interrupt another user's command" : "run commands");
            break;
        }
        // A connection attaches or watches once, as it begins; asked again, the lines shown would be shown again.
        const bool fresh = router.mode(id) == Mode::command;
        if (type == kAttach && fresh) {
            sessions_.insert(id);
            router.attach(id, replay_count(payload, length));
        } else if (type == kWatch && fresh) {
            router.watch(id, replay_count(payload, length));
        } else if (type == kStepwise && router.mode(id) == Mode::command) {
            router.stepwise(id, length == 1 && payload[0] == 'e');
        } else if (type == kExclusive && router.mode(id) == Mode::command) {
            router.exclusive(id);
        } else if (type == kWho) {
            const std::string list = who(router, id);
            queue_frame(client, kList, list.data(), list.size());
            pending_total_ += kHeaderSize + list.size();
            client.closing = true; // once it has the list
        } else if (type == kStats) {
            client.closing = true; // once it has them: not counted among the clients
            const std::string figures = stats_();
            queue_frame(client, kStatistics, figures.data(), figures.size());
            pending_total_ += kHeaderSize + figures.size();
        } else if (type == kInterrupt && length <= 3) {
            interrupt_requests_.emplace_back(id, length == 3 && std::memcmp(payload, "own", 3) == 0);
        } else if (type == kWithdraw) {
            const std::string lines = std::to_string(router.withdraw(id, "its timeout passed"));
            queue_frame(client, kWithdrawn, lines.data(), lines.size());
            pending_total_ += kHeaderSize + lines.size();
        } else if (type == kIdentify) {
            const std::string identity = identity_();
            queue_frame(client, kIdentity, identity.data(), identity.size());
            pending_total_ += kHeaderSize + identity.size();
        } else if (type == kRestartConsole) {
            const std::string asked(payload, length);
            const size_t space = asked.find(' ');
            const std::string kind = asked.substr(0, space);
            if (space == std::string::npos || (kind != "warm" && kind != "cold" && kind != "reboot" && kind != "kexec"))
                return false;
            const bool reboot = kind == "reboot" || kind == "kexec";
            // Restarting the console, and rebooting the host around it, is the admins' and the service's own: it is
            // theirs to bring the switch up again if it comes to that.
            if (!(client.rights & kMayInterruptOthers) && client.uid != geteuid()) {
                const std::string what = reboot ? "a warm reboot" : "restarting the console";
                log_.event("refused " + client.user + "(" + std::to_string(client.uid) + "): " + what);
                ++metrics_.refused[static_cast<size_t>(Refusal::restarting)];
                std::string admins = geteuid() == 0 ? "root" : "root, the relay's own user";
                if (limits_.admin)
                    admins += " and members of " + limits_.admin_group_name;
                drop_later(client,
                           "only " + admins + (reboot ? " may reboot the switch warm" : " may restart the console"),
                           kRefused);
                break;
            }
            restart_requests_.push_back(
                {id, kind == "cold", std::atoll(asked.c_str() + space + 1), reboot, kind == "kexec"});
        } else if (type == kReload) {
            // Only root and the relay's own user may replace its program: what it runs next is theirs to install.
            if (client.uid != 0 && client.uid != geteuid()) {
                log_.event("refused " + client.user + "(" + std::to_string(client.uid) + "): replacing the relay");
                ++metrics_.refused[static_cast<size_t>(Refusal::replacing)];
                drop_later(client, "only root or the relay's own user may replace the relay", kRefused);
                break;
            }
            reload_request_ = id;
        } else if (type == kCommand && !watcher) {
            // A long command that is all the client sent is taken over, not copied.
            std::string text;
            if (all_sent) {
                text = std::move(client.in);
                client.in = std::string();
                text.erase(0, kHeaderSize);
                at = 0;
            } else {
                text.assign(payload, length);
            }
            // A newline would make two commands of one.
            if (text.find('\n') != std::string::npos)
                return false;
            router.command(id, std::move(text), now_utc_ms());
        } else {
            return false;
        }
    }
    clients_.at(id).in.erase(0, at);
    return true;
}

// The bound over all clients' commands still coming: past it, the client holding most goes, until the rest fit.
void Clients::keep_incoming_bounded()
{
    while (incoming_total_ > limits_.max_incoming) {
        Client *most = nullptr;
        for (auto &[id, client] : clients_)
            if (client.dropping.empty() && (most == nullptr || client.in.size() > most->in.size()))
                most = &client;
        if (most == nullptr)
            return;
        const std::string why = "disconnected: holding most when the commands still coming from all clients passed " +
                                std::to_string(limits_.max_incoming) + " bytes";
        log_.event("drop " + most->user + "(" + std::to_string(most->uid) + "): " + why);
        ++metrics_.dropped[static_cast<size_t>(Drop::too_much_incoming)];
        drop_later(*most, why, kMessage);
        incoming_total_ -= most->in.size();
        std::string().swap(most->in);
    }
}

void Clients::read(Router &router, unsigned long id)
{
    char chunk[65536];
    bool gone = false;
    const size_t held_before = clients_.at(id).in.size();
    for (int rounds = 0; rounds < 16; ++rounds) {
        ssize_t n = recv(clients_.at(id).fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            std::string &in = clients_.at(id).in;
            // A long command's room is made at once, up to a bound, rather than by doubling with a copy each time;
            // not for all it says it will be, which a few bytes could otherwise make the relay take.
            if (in.empty() && static_cast<size_t>(n) >= kHeaderSize && chunk[0] == kCommand) {
                size_t length = frame_length(chunk);
                if (length <= kMaxCommand && length > sizeof(chunk))
                    in.reserve(kHeaderSize + std::min<size_t>(length, kRoomAhead));
            }
            in.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        gone = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }
    // What a client sent before it went is still taken: its commands run, and their output goes to the log.
    const bool kept = frames(router, id);
    Client &client = clients_.at(id);
    incoming_total_ = incoming_total_ - held_before + client.in.size();
    if (!kept) {
        // A connection that breaks the protocol is not one whose lines can be trusted: those not yet begun are let
        // go, so that connections opened only to break it cannot keep the console from honest clients.
        router.withdraw(id, "it broke the protocol");
        ++metrics_.dropped[static_cast<size_t>(Drop::broke_protocol)];
        ++broke_protocol_[client.user + "(" + std::to_string(client.uid) + ")"];
        drop_later(client, "not a frame of the relay's protocol: disconnected", kRefused);
        return;
    }
    keep_incoming_bounded();
    if (gone && client.dropping.empty())
        close_client(router, id);
}

bool Clients::takes_more(const Router &router, unsigned long id) const
{
    if (router.queued(id) > kMaxQueued)
        return false;
    return !(router.owner() == id && router.input().size() - router.input_at() > kMaxQueued);
}

bool Clients::serving(unsigned long id) const
{
    auto it = clients_.find(id);
    return it != clients_.end() && it->second.dropping.empty();
}

void Clients::end_round(Router &router)
{
    drop_marked(router);
    // The log is written first, so that a client that has its answer finds it in the log too.
    log_.flush();
    // What the clients have pending, from this round or before, goes out as far as their sockets take it.
    std::vector<unsigned long> broken;
    for (auto &[id, client] : clients_)
        if ((client.behind > 0 && !flush(client)) || (client.closing && client.behind == 0))
            broken.push_back(id);
    // A client found gone may have sent commands that have not been read yet: they run all the same.
    for (unsigned long id : broken) {
        auto it = clients_.find(id);
        if (it != clients_.end() && it->second.dropping.empty() && !it->second.closing)
            read(router, id);
        if (clients_.count(id) != 0)
            close_client(router, id);
    }
    give_back_memory(clients_.size() + leaving_.size() + router.known());
}

void Clients::finish(Router &router, const std::string &message)
{
    drop_marked(router);
    for (auto &[id, client] : clients_)
        queue_frame(client, kMessage, message.data(), message.size());
    // A client that does not take its last frames within a second is left to find the connection closed.
    for (int waited = 0; waited < 100; ++waited) {
        bool pending = false;
        for (auto &[id, client] : clients_)
            if (client.behind > 0 && flush(client))
                pending = pending || client.behind > 0;
        if (!pending)
            break;
        usleep(10000);
    }
    for (auto &[id, client] : clients_)
        close(client.fd);
    clients_.clear();
}

bool Clients::refuse_for_role(Client &client, const char *what)
{
    // A watcher has no command of its own: what it would interrupt is another user's, which the run group's members
    // may not interrupt either.
    const bool interrupting = std::strcmp(what, "interrupt another user's command") == 0;
    const std::string needs = !interrupting   ? "group " + limits_.group_name
                              : limits_.admin ? "root or group " + limits_.admin_group_name
                                              : "root";
    const std::string why = user_text(client.uid) + " may watch and list but not " + what + ": that needs " + needs;
    log_.event("refused " + client.user + "(" + std::to_string(client.uid) + "): " + what + " (watch only)");
    ++metrics_.refused[static_cast<size_t>(Refusal::watch_only)];
    drop_later(client, why, kRefused);
    return false;
}

void Clients::close_when_sent(unsigned long id)
{
    auto it = clients_.find(id);
    if (it != clients_.end())
        it->second.closing = true;
}

ClientsState Clients::state() const
{
    return ClientsState{clients_, next_, leaving_};
}

void Clients::restore(ClientsState state, const Router &router)
{
    clients_ = std::move(state.clients);
    for (const auto &[id, client] : clients_)
        if (router.mode(id) == Mode::attached)
            sessions_.insert(id);
    next_ = state.next;
    leaving_ = std::move(state.leaving);
    pending_total_ = 0;
    incoming_total_ = 0;
    for (const auto &[id, client] : clients_) {
        pending_total_ += client.behind;
        incoming_total_ += client.in.size();
    }
}

} // namespace relay
