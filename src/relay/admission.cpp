// SPDX-License-Identifier: Apache-2.0
// The relay's connections as they come and go: each accepted and checked against the roles, the relay's word to it
// first; those dropped given a moment to read why; and, short of descriptors, the dropped and the silent shed first,
// so that the clients who speak are served.
#include "clients.h"

#include <malloc.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "listener.h"
#include "log.h"
#include "protocol/protocol.h"
#include "router.h"

namespace relay {

namespace {

// How many seconds a dropped client is given to take the relay's last word, and how many such clients, and bytes of
// their last words, are kept at most: past that the oldest are closed, so that clients dropped again and again hold
// neither descriptors nor memory.
constexpr int kLeavingSeconds = 10;
constexpr size_t kMaxLeaving = 64;
constexpr size_t kMaxLeavingBytes = 1u << 20;
// Descriptors kept free for accepting and for the relay's own files: once a connection is accepted this close to the
// limit, the dropped connections and then those that have sent no whole frame, longest connected first, are closed
// this many at a time.
constexpr rlim_t kReserve = 64;
constexpr size_t kShed = 32;
// Connections there must have been at once for their memory to be given back when they go.
constexpr size_t kGiveBackAfter = 32;
// Connections taken in one round at most, so that a flood of them does not keep the clients already there waiting.
constexpr int kAcceptBatch = 64;

// Tells a client why, as far as its socket takes it at once, and closes it.
void refuse(int fd, const std::string &reason, char type)
{
    std::string frame;
    append_frame(frame, kHello, std::to_string(kProtocol));
    append_frame(frame, type, "switch-console-relay: " + reason);
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // The client is gone or not reading; it learns from the closed connection.
    }
    close(fd);
}

} // namespace

// Sends bytes[*at..] as far as the socket takes them now. Returns false when the peer is gone.
bool send_some(int fd, const std::string &bytes, size_t *at)
{
    while (*at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + *at, bytes.size() - *at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            *at += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

const std::string &Clients::user_name(uid_t uid)
{
    // A user's name is looked up once a second at most: the lookup reads the password database, and a flood of
    // connections would read it for each.
    auto known = user_names_.find(uid);
    if (known == user_names_.end()) {
        passwd *user = getpwuid(uid);
        known = user_names_.emplace(uid, user != nullptr ? user->pw_name : std::to_string(uid)).first;
    }
    return known->second;
}

std::string protocol_drops_text(const std::map<std::string, unsigned long> &by_user)
{
    const std::string why = ": not a frame of the relay's protocol";
    unsigned long all = 0;
    std::string whose;
    for (const auto &[user, count] : by_user) {
        all += count;
        whose += (whose.empty() ? "" : ", ") + user + " " + std::to_string(count);
    }
    if (all == 1)
        return "drop " + by_user.begin()->first + why;
    return "drop " + std::to_string(all) + " connections within a second, " + whose + why;
}

std::string Clients::user_text(uid_t uid)
{
    const std::string &name = user_name(uid);
    const std::string number = std::to_string(uid);
    return name == number ? "uid " + number : name + " (uid " + number + ")";
}

unsigned long Clients::add(Router &router, int fd, uid_t uid, int rights)
{
    unsigned long id = next_++;
    Client client;
    client.fd = fd;
    client.uid = uid;
    client.rights = rights;
    client.since = now_utc();
    client.user = user_name(uid);
    router.add_client(id, uid, client.user);
    clients_.emplace(id, std::move(client));
    const std::string protocol = std::to_string(kProtocol);
    send(id, kHello, protocol.data(), protocol.size());
    // Sent at once, so that it comes first even to a client dropped before the round ends.
    flush(clients_.at(id));
    return id;
}

bool Clients::accept(Router &router, int listener, bool *exhausted_before)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        bool exhausted = false;
        int fd = accept_one(listener, &exhausted);
        if (fd < 0) {
            if (exhausted && !*exhausted_before)
                log_.event(std::string("cannot accept connections: ") + std::strerror(errno) +
                           "; they wait until descriptors are free");
            // The episode ends once every waiting connection has been taken, not at the first one taken.
            if (!exhausted && *exhausted_before)
                log_.event("accepting connections again");
            *exhausted_before = exhausted;
            return exhausted;
        }
        // Descriptors are handed out lowest first: one this high means that nearly all below it are in use.
        if (limit.rlim_cur != RLIM_INFINITY &&
            static_cast<rlim_t>(fd) + std::min(kReserve, limit.rlim_cur / 4) >= limit.rlim_cur)
            make_room(router);
        uid_t uid = 0;
        // Root may do everything; the admin group runs and interrupts others, the group runs, the watch group
        // watches and lists.
        const bool admin = limits_.admin && peer_allowed(fd, limits_.admin_group, &uid);
        const bool runs = peer_allowed(fd, limits_.group, &uid);
        const bool watches = limits_.watch && peer_allowed(fd, limits_.watch_group, &uid);
        if (!admin && !runs && !watches) {
            // Every group that would let the user in is named: one who may only watch needs only the watch group.
            std::string groups = "group " + limits_.group_name;
            if (limits_.watch)
                groups += " (to run commands) nor in group " + limits_.watch_group_name + " (to watch)";
            log_.event("refused " + user_name(uid) + "(" + std::to_string(uid) + "): neither root nor in " + groups);
            ++metrics_.refused[static_cast<size_t>(Refusal::no_group)];
            refuse(fd, user_text(uid) + " is neither root nor in " + groups + ": refused", kRefused);
            continue;
        }
        add(router, fd, uid, (admin || runs ? kMayRun : 0) | (admin || uid == 0 ? kMayInterruptOthers : 0));
    }
    return false;
}

void Clients::give_back_memory(size_t known)
{
    most_known_ = std::max(most_known_, known);
    if (most_known_ >= kGiveBackAfter && known <= most_known_ / 4) {
        malloc_trim(0);
        most_known_ = known;
    }
}

void Clients::drop_marked(Router &router)
{
    std::vector<unsigned long> marked;
    for (const auto &[id, client] : clients_)
        if (!client.dropping.empty())
            marked.push_back(id);
    // What was queued for it is let go; its socket may still hold what was sent before, after which the client
    // reads why, if it reads within a few seconds.
    for (unsigned long id : marked) {
        const Client client = forget(router, id);
        Leaving gone;
        gone.fd = client.fd;
        // The rest of a frame the socket has taken part of, then why.
        if (!client.out.empty() && client.out_at > 0)
            gone.told = client.out.front().substr(client.out_at);
        append_frame(gone.told, client.dropping_type, "switch-console-relay: " + client.dropping);
        gone.rounds_left = kLeavingSeconds;
        leaving_.push_back(std::move(gone));
    }
    flush_leaving();
    size_t bytes = 0;
    for (const Leaving &gone : leaving_)
        bytes += gone.told.size() - gone.at;
    size_t oldest = 0;
    for (; oldest < leaving_.size() && (leaving_.size() - oldest > kMaxLeaving || bytes > kMaxLeavingBytes); ++oldest) {
        bytes -= leaving_[oldest].told.size() - leaving_[oldest].at;
        close(leaving_[oldest].fd);
    }
    leaving_.erase(leaving_.begin(), leaving_.begin() + static_cast<long>(oldest));
}

// Short of descriptors: the dropped connections go first, then those that have sent no whole frame, longest
// connected first. Every client the relay's own program starts sends its first frame as it connects.
void Clients::make_room(Router &router)
{
    size_t closed = 0;
    for (; closed < kShed && closed < leaving_.size(); ++closed)
        close(leaving_[closed].fd);
    shed_dropped_ += closed;
    leaving_.erase(leaving_.begin(), leaving_.begin() + static_cast<long>(closed));
    std::string told;
    append_frame(told, kMessage,
                 "switch-console-relay: disconnected: the relay is short of descriptors, and this connection had sent "
                 "no whole frame");
    std::vector<unsigned long> silent;
    for (const auto &[id, client] : clients_)
        if (!client.heard && client.dropping.empty())
            silent.push_back(id);
    for (unsigned long id : silent) {
        if (closed == kShed)
            break;
        // One whose first frame waits in its socket, not read yet, is not silent.
        read(router, id);
        auto it = clients_.find(id);
        if (it == clients_.end())
            ++closed;
        if (it == clients_.end() || it->second.heard || !it->second.dropping.empty())
            continue;
        const Client client = forget(router, id);
        if (::send(client.fd, told.data(), told.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            // It learns from the closed connection.
        }
        close(client.fd);
        ++shed_silent_;
        ++metrics_.dropped[static_cast<size_t>(Drop::shed_for_descriptors)];
        ++closed;
    }
}

void Clients::flush_leaving()
{
    for (auto gone = leaving_.begin(); gone != leaving_.end();) {
        if (!send_some(gone->fd, gone->told, &gone->at) || gone->at == gone->told.size() || gone->rounds_left <= 0) {
            close(gone->fd);
            gone = leaving_.erase(gone);
        } else {
            ++gone;
        }
    }
}

void Clients::second_passed()
{
    for (Leaving &gone : leaving_)
        --gone.rounds_left;
    flush_leaving();
    // Said once a second at most, however many went.
    if (shed_dropped_ + shed_silent_ > 0)
        log_.event("short of descriptors: closed " + std::to_string(shed_dropped_) + " dropped connections and " +
                   std::to_string(shed_silent_) + " that had sent no whole frame, to keep room for clients");
    shed_dropped_ = shed_silent_ = 0;
    if (!broke_protocol_.empty())
        log_.event(protocol_drops_text(broke_protocol_));
    broke_protocol_.clear();
    user_names_.clear();
}

} // namespace relay
