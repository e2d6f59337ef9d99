// SPDX-License-Identifier: Apache-2.0
// The relay's connected clients: accepting and checking them, reading and parsing their frames, the output waiting
// for each within its bounds, flushing it, dropping a client with the reason, and the list of who is connected.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "metrics.h"
#include "state.h"

namespace relay {

class Log;
class Router;

// How far the clients may fall behind, and who may connect.
struct ClientLimits {
    size_t max_behind = 256u << 20; // of one client's output not yet sent
    size_t max_pending = 1u << 30;  // of all clients' output not yet sent
    size_t max_incoming = 1u << 30; // of all clients' commands not yet complete
    gid_t group = 0;
    std::string group_name = "root";
    // Groups of further roles: watching and listing only; and interrupting others' commands besides running.
    bool watch = false, admin = false;
    gid_t watch_group = 0, admin_group = 0;
    std::string watch_group_name, admin_group_name;
};

// A client's commands beyond this wait in its own socket until the console has taken those before them.
constexpr size_t kMaxQueued = 1u << 20;
constexpr size_t kMaxCommand = 1u << 30;

// The record of the connections dropped for breaking the protocol within a second, by user(uid).
std::string protocol_drops_text(const std::map<std::string, unsigned long> &by_user);

class Clients {
  public:
    Clients(ClientLimits limits, Log &log, MetricsPage &metrics);
    Clients(const Clients &) = delete;
    Clients &operator=(const Clients &) = delete;
    ~Clients();

    // A frame for a client, as the router decides it. A client that falls too far behind is marked to be dropped.
    void send(unsigned long id, char type, const char *bytes, size_t size);

    // Takes the connections waiting on the listener, each checked before it is served. Returns true when
    // descriptors ran out, so that accepting pauses for a moment; *exhausted_before carries the episode across calls.
    bool accept(Router &router, int listener, bool *exhausted_before);
    // A connection already checked, from uid, as a client with the given rights; returns its number.
    unsigned long add(Router &router, int fd, uid_t uid, int rights = kMayRun);
    // Whether the client may be given a line that may bring expected bytes more. Ahead of one running: it has no
    // output waiting here, and they would keep it well within its bound (a quarter of it, as a line may print more
    // than those before it did). Else: nothing waits, or what waits and they stay within half of it. So a client
    // that reads slowly has its next lines wait, and is never dropped for the answers to lines it sent ahead.
    bool keeps_up(unsigned long id, size_t expected, bool ahead) const
    {
        auto it = clients_.find(id);
        if (it == clients_.end() || (it->second.behind == 0 && expected <= limits_.max_behind / 4))
            return true;
        return !ahead && (it->second.behind == 0 || it->second.behind + expected <= limits_.max_behind / 2);
    }
    // What the clients' limits say a client may do, by its uid and groups.
    const ClientLimits &limits() const
    {
        return limits_;
    }

    // Reads what the client sent and hands its whole frames to the router; a client that went is taken out.
    void read(Router &router, unsigned long id);
    // Whether to read more from a client now: not while its commands wait beyond the bound.
    bool takes_more(const Router &router, unsigned long id) const;
    // Whether the client is there and not on its way out.
    bool serving(unsigned long id) const;

    // Ends the round: clients marked to be dropped are told why and closed, the rest sent what they have pending as
    // far as their sockets take it, and those that went or were done closed.
    void end_round(Router &router);

    // A second of the poll loop's timer has passed: dropped clients that have not taken their last word go, and the
    // drops counted meanwhile are said.
    void second_passed();
    // Whether something waits for the next second: a client leaving, or drops not yet said.
    bool waits_for_a_second() const
    {
        return !leaving_.empty() || !broke_protocol_.empty() || shed_dropped_ + shed_silent_ > 0;
    }
    // Dropped clients are sent the rest of their last word as far as their sockets take it; those that have it all,
    // or have gone, are closed.
    void flush_leaving();

    // The relay's clients, a line each: user, uid, mode (the asker's own connection "listing"), since when, and the
    // command the console runs for it now.
    std::string who(const Router &router, unsigned long asker) const;
    // The clients connected now, by what they do: command, exclusive, attached, watcher.
    void count_modes(const Router &router, size_t counts[4]) const;

    // The relay's last word to every client, given a second to be taken; then every connection is closed.
    void finish(Router &router, const std::string &message);

    const std::map<unsigned long, Client> &all() const
    {
        return clients_;
    }
    // Bytes of all clients' frames not sent yet.
    size_t pending_total() const
    {
        return pending_total_;
    }
    // Connections being closed once they have taken the relay's last word, for a moment at most.
    using Leaving = LeavingClient;
    const std::vector<Leaving> &leaving() const
    {
        return leaving_;
    }

    // The clients that asked for the running command to be interrupted since the last look, each with whether only
    // its own command may be.
    std::vector<std::pair<unsigned long, bool>> take_interrupt_requests()
    {
        return std::exchange(interrupt_requests_, {});
    }
    // The client that asked for the relay's program to be replaced, once; 0 for none.
    unsigned long take_reload_request()
    {
        return std::exchange(reload_request_, 0);
    }
    // A client's request to restart the console: who asked, cold or warm, and how long it waits for rest.
    struct RestartRequest {
        unsigned long by = 0;
        bool cold = false;
        long long wait_ms = 0;
        // A warm reboot of the host: the console shut down warm, then systemd asked to reboot (or kexec).
        bool reboot = false, kexec = false;
    };
    // The requests since the last look, each from a client that may restart the console.
    std::vector<RestartRequest> take_restart_requests()
    {
        return std::exchange(restart_requests_, {});
    }
    // What a client that asks who the relay is is told (kIdentity), made when it asks: part of it changes on disk.
    void set_identity(std::function<std::string()> identity)
    {
        identity_ = std::move(identity);
    }
    // What a client that asks for the relay's figures is told (kStatistics), made when it asks.
    void set_stats(std::function<std::string()> stats)
    {
        stats_ = std::move(stats);
    }
    // The client is closed once it has been sent what it has pending.
    void close_when_sent(unsigned long id);

    // The connections as they are, to be carried to another relay, which then serves them the same.
    ClientsState state() const;
    // The clients carried; the router, restored first, says which are sessions.
    void restore(ClientsState state, const Router &router);
    // Every session told what was left out of its output so far, before the relay's program is replaced: no gap is
    // carried.
    void end_gaps();

  private:
    void drop_later(Client &client, const std::string &reason, char type);
    // A user's name from the password database, or its uid where it has none.
    const std::string &user_name(uid_t uid);
    // "alice (uid 1000)" for a user with a name, "uid 1000" for one without.
    std::string user_text(uid_t uid);
    bool refuse_for_role(Client &client, const char *what);
    void drop_behind(Client &client, const std::string &logged, const std::string &told);
    // The session told how much output was left out for it, where it was left out.
    void end_gap(unsigned long id);
    void keep_pending_bounded();
    bool flush(Client &client);
    bool frames(Router &router, unsigned long id);
    Client forget(Router &router, unsigned long id);
    void close_client(Router &router, unsigned long id);
    void drop_marked(Router &router);
    void keep_incoming_bounded();
    void make_room(Router &router);
    // Once the connections, and the clients that went with lines still to run, have fallen to a quarter of the most
    // there were since the last time, the memory the allocator kept for them is given back: after a flood of
    // connections the relay holds what it held before.
    void give_back_memory(size_t known);

    const ClientLimits limits_;
    Log &log_;
    MetricsPage &metrics_;
    std::map<unsigned long, Client> clients_;
    // The attached sessions, never dropped for falling behind, and the output left out for each since it was told.
    std::set<unsigned long> sessions_;
    std::map<unsigned long, uint64_t> left_out_;
    unsigned long next_ = 1;
    size_t pending_total_ = 0;
    size_t incoming_total_ = 0; // bytes of all clients' frames not complete yet
    std::vector<Leaving> leaving_;
    unsigned long reload_request_ = 0;
    std::vector<std::pair<unsigned long, bool>> interrupt_requests_;
    std::function<std::string()> identity_ = [] { return std::string(); };
    std::function<std::string()> stats_ = [] { return std::string(); };
    std::vector<RestartRequest> restart_requests_;
    size_t shed_dropped_ = 0, shed_silent_ = 0; // connections closed for room since the log last said so
    // Connections dropped for breaking the protocol since the log last said so, by user(uid): said once a second at
    // most, so that a flood of them cannot fill the log.
    std::map<std::string, unsigned long> broke_protocol_;
    std::map<uid_t, std::string> user_names_; // looked up within the last second
    size_t most_known_ = 0;                   // since the memory was last given back
};

} // namespace relay
