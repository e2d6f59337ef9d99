// SPDX-License-Identifier: Apache-2.0
// The relay's poll loop: each round waits for the console, the clients, the socket, the signals or the earliest
// deadline, hands what came to the router and the clients, and carries out what they decided.
#include "loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "console_end.h"
#include "console_restart.h"
#include "deadlines.h"
#include "interrupts.h"
#include "notify.h"
#include "protocol/protocol.h"
#include "replace.h"

namespace relay {

namespace {

long long steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long a console is given to end once its input is closed at a stop: less than the unit's stop timeout.
constexpr int kStopSeconds = 100;
// Accepting pauses this long once descriptors ran out.
constexpr long long kAcceptPauseMs = 100;
// A log that could not be written is tried again this often.
constexpr long long kLogRetryMs = 1000;

// What the loop keeps from one round to the next.
struct LoopState {
    std::vector<PendingInterrupt> interrupts;
    bool exhausted = false;      // descriptors ran out, as the clients last said
    bool stopping = false;       // the service manager asked the relay to stop
    int stop_signal = 0;         // ... by this signal
    bool console_killed = false; // ... and the console did not end in time
    long long stop_deadline_ms = 0;
    long long accept_again_ms = 0;
    long long next_second_ms = 0;
};

// The requests to interrupt the running command, each decided, carried out and logged; those sent wait for their
// verdict in pending.
void interrupt(const std::vector<std::pair<unsigned long, bool>> &requests, Relay &relay, long long now_ms,
               std::vector<PendingInterrupt> *pending)
{
    Router &router = *relay.router;
    Clients &clients = relay.clients;
    for (const auto &[id, own] : requests) {
        auto asker = clients.all().find(id);
        if (asker == clients.all().end())
            continue;
        InterruptAsk ask;
        ask.id = id;
        ask.uid = asker->second.uid;
        ask.own = own;
        ask.admin = (asker->second.rights & kMayInterruptOthers) != 0;
        ask.admin_group = clients.limits().admin_group_name;
        unsigned long owner = 0;
        const Running *running = router.current(&owner);
        InterruptTold told;
        const InterruptStep step = decide_interrupt(
            ask, running, owner, running != nullptr && console_catches(relay.console, SIGINT), now_ms, &told);
        const std::string who = asker->second.user + "(" + std::to_string(ask.uid) + ")#" + std::to_string(id);
        const std::string whose = "\"" + told.command + "\" of " + told.user + "(" + std::to_string(told.uid) + ")";
        if (step == InterruptStep::send) {
            if (signal_console(relay.console, SIGINT)) {
                router.hold_for_interrupt(true);
                router.interrupted(running->end);
                relay.log.event("interrupt by " + who + ": " + whose + " after " + std::to_string(told.ms) +
                                " ms: SIGINT sent");
                pending->push_back(PendingInterrupt{id, running->end, now_ms + kInterruptVerdictMs, told});
                continue;
            }
            told.result = "refused";
            told.why = std::string("SIGINT could not be sent: ") + std::strerror(errno);
            relay.log.event("interrupt by " + who + " failed: " + whose + ": " + told.why);
        }
        if (step == InterruptStep::refuse)
            relay.log.event("interrupt by " + who + " refused: " + whose + ": " + told.why);
        const std::string payload = told.payload();
        clients.send(id, kInterrupted, payload.data(), payload.size());
    }
}

// Each interrupt sent is told, once its command has ended or the time for it has passed, what came of it.
void interrupt_verdicts(Relay &relay, long long now_ms, std::vector<PendingInterrupt> *pending)
{
    Router &router = *relay.router;
    for (auto it = pending->begin(); it != pending->end();) {
        unsigned long owner = 0;
        const Running *running = router.current(&owner);
        const bool ended = running == nullptr || running->end != it->end;
        if (!ended && now_ms < it->deadline_ms) {
            ++it;
            continue;
        }
        if (!ended) {
            it->told.result = "still-running";
            it->told.why = "still running " + std::to_string(kInterruptVerdictMs / 1000) +
                           " s after SIGINT: no prompt came in that time";
            // Whatever the library does with it, the owner's further lines go to the console again.
            router.hold_for_interrupt(false);
        }
        relay.log.event("interrupted \"" + it->told.command + "\" of " + it->told.user + "(" +
                        std::to_string(it->told.uid) + "): " + (ended ? "it ended" : it->told.why));
        const std::string payload = it->told.payload();
        relay.clients.send(it->by, kInterrupted, payload.data(), payload.size());
        it = pending->erase(it);
    }
}

// After the console's output has ended: tells every client, logs the exit status and returns it as the relay's.
// stop_signal: the signal that told the relay to stop, which closed the console's input; 0 for none. going: for a
// warm reboot systemd took, what every client is told, the console ended and waited for already; the relay's status
// is 0, its end asked for.
int finish(const Options &options, Relay &relay, int stop_signal, const std::string &going = "")
{
    Router &router = *relay.router;
    router.console_ended();
    // A relay started after this one finds no console to take over: the next start brings the switch up anew, warm
    // where a note says the state is whole.
    unstore_console();
    ConsoleEnd end;
    end.going = going;
    if (going.empty()) {
        const int status = wait_console(relay.console);
        // The console may have taken its time to exit after its output ended: the exit is stamped when it came.
        relay.wiring.new_round();
        end.status_known = status >= 0;
        end.wait_status = status < 0 ? 0 : status;
    }
    end.closed_by_relay = router.input_closed_by_relay();
    end.started = router.started();
    end.stop_signal = stop_signal;
    end.console = options.console;
    const ConsoleEndTold told = console_end_told(end);
    relay.log.record("relay", "exit: " + told.what);
    say(told.what);
    relay.log.flush();
    close(relay.listener);
    unlink(options.socket.c_str());
    relay.clients.finish(router, "switch-console-relay: " + told.what);
    // Said last: the figures the collector serves from now on are no longer live, and a relay that follows (the
    // service manager keeps the page across a restart) did not follow a death.
    relay.metrics.relay_ended = 1;
    relay.metrics_file.last([&relay] { return relay_metrics(relay, false); }, relay.log);
    return told.exit_status;
}

// The relay's program replaced by the one installed now, between two rounds of the loop, when the state is whole:
// the new program goes on where this one stops. Returns only when it could not be: the client that asked is told
// why, and this program serves on.
void replace(const std::string &program, const std::vector<std::string> &arguments, unsigned long by, bool restarting,
             const std::vector<PendingInterrupt> &interrupts, Relay &relay)
{
    std::string version;
    // The program that replaces this one would not know how far a restart of the console had gone.
    std::string why =
        restarting ? "a restart of the console is under way" : check_successor(program, arguments, &version);
    if (why.empty()) {
        relay.log.event("replacing the relay: " + std::string(SWITCH_CONSOLE_VERSION) + " -> " + version);
        relay.log.flush();
        // The service manager is not told RELOADING=1: it would then wait for a READY=1 that a replacement stuck
        // before saying it never sends, without bound (systemd 252 arms no timer for it). The reload's own command
        // waits for the new program's word, within its timeout.
        RelayState state;
        state.version = SWITCH_CONSOLE_VERSION;
        state.listener = relay.listener;
        state.lock = relay.lock;
        state.since_ms = relay.since_ms;
        state.reload_by = by;
        state.console = console_state(relay.console);
        relay.router->prompt_sessions_waiting();
        state.router = relay.router->state();
        relay.clients.end_gaps();
        state.clients = relay.clients.state();
        state.log = relay.log.state();
        state.interrupts = interrupts;
        state.metrics = relay.metrics_fd;
        why = replace_program(program, arguments, state);
    }
    relay.log.event("the relay was not replaced: " + why);
    const std::string told = "switch-console-relay: the relay was not replaced: " + why;
    relay.clients.send(by, kRefused, told.data(), told.size());
    relay.clients.close_when_sent(by);
    relay.clients.end_round(*relay.router);
}

// SIGHUP reopens the log; SIGTERM and SIGINT end the console as the end of its input does, and the relay follows it.
void take_signals(int signals, const Options &options, Relay &relay, LoopState *loop)
{
    signalfd_siginfo info{};
    while (read(signals, &info, sizeof(info)) == sizeof(info)) {
        if (info.ssi_signo == SIGHUP) {
            relay.log.flush();
            relay.log.open(options.log);
            relay.log.event("signal 1: the log reopened");
        } else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
            relay.log.event("signal " + std::to_string(info.ssi_signo) + ": closing the console's input");
            // What the console has not begun never runs: its clients may send it to the relay that follows.
            if (!loop->stopping)
                relay.router->withdraw_all("the relay is stopping");
            close_console_input(relay.console, *relay.router);
            if (!loop->stopping) {
                loop->stopping = true;
                loop->stop_signal = static_cast<int>(info.ssi_signo);
                loop->stop_deadline_ms = steady_ms() + kStopSeconds * 1000LL;
            }
        }
    }
}

// A console that does not end once its input is closed is killed, before the service manager's own timeout, which
// signals the relay alone.
void stop_in_time(long long now_ms, Relay &relay, LoopState *loop, Deadlines *deadlines)
{
    if (!loop->stopping)
        return;
    if (now_ms >= loop->stop_deadline_ms && !loop->console_killed) {
        relay.log.event("the console had not ended " + std::to_string(kStopSeconds) +
                        " s after its input was closed: killing it");
        kill_console(relay.console);
        loop->console_killed = true;
    }
    // Once killed, the loop looks now and then for the end it waits for.
    if (loop->console_killed)
        deadlines->in(1000);
    else
        deadlines->at(loop->stop_deadline_ms);
}

// What the round waits on: the signals, the socket while it accepts, the console's output, its input while the
// router has bytes for it, each client (reading while it may send more, writing while it is behind), and the
// dropped clients' last words; *ids gets the clients in the order of their entries, from the fifth on.
std::vector<pollfd> poll_set(Relay &relay, int signals, bool accepting, std::vector<unsigned long> *ids)
{
    Router &router = *relay.router;
    std::vector<pollfd> fds = {{signals, POLLIN, 0},
                               {accepting ? relay.listener : -1, POLLIN, 0},
                               {relay.console.out, POLLIN, 0},
                               {router.input_pending() ? relay.console.in : -1, POLLOUT, 0}};
    for (const auto &[id, client] : relay.clients.all()) {
        ids->push_back(id);
        short events = relay.clients.takes_more(router, id) ? POLLIN : 0;
        if (client.behind > 0)
            events |= POLLOUT;
        fds.push_back({client.fd, events, 0});
    }
    for (const Clients::Leaving &gone : relay.clients.leaving())
        fds.push_back({gone.fd, POLLOUT, 0});
    return fds;
}

// Every part that waits for a time says when; the loop sleeps until the earliest. Verdicts already due are given
// first, and the log is written.
int next_wake(long long now, bool accepting, Relay &relay, const ConsoleRestart &restart, LoopState *loop)
{
    Deadlines deadlines(now);
    deadlines.in(relay.router->tick());
    interrupt_verdicts(relay, relay.wiring.now_ms(), &loop->interrupts);
    for (const PendingInterrupt &pending : loop->interrupts)
        deadlines.at(pending.deadline_ms);
    stop_in_time(now, relay, loop, &deadlines);
    restart_deadline(restart, &deadlines);
    // Clients dropped and not yet told why are given a few seconds, counted by this timer.
    if (relay.clients.waits_for_a_second())
        deadlines.at(loop->next_second_ms);
    if (!accepting && !loop->stopping)
        deadlines.at(loop->accept_again_ms);
    // The counters' file, written when due; without one the page is not summed each round.
    if (relay.metrics_file.wanted()) {
        const size_t clients = relay.clients.all().size();
        relay.metrics_file.tick(
            now, urgent_of(relay.metrics), figures_of(relay.metrics) + clients,
            [&relay] { return relay_metrics(relay); }, relay.log);
        if (const long long at = relay.metrics_file.next_ms(); at >= 0)
            deadlines.at(at);
    }
    relay.log.resume();
    if (const long long resumes = relay.log.resumes_at(); resumes >= 0)
        deadlines.at(resumes);
    relay.log.write_partial();
    if (relay.log.flush())
        deadlines.in(kLogRetryMs);
    return deadlines.timeout();
}

} // namespace

int serve(Relay &relay, const Options &options, int signals, const std::string &program,
          const std::vector<std::string> &arguments)
{
    Router &router = *relay.router;
    Clients &clients = relay.clients;
    ConsoleChild &console = relay.console;
    LoopState loop;
    // The verdicts a relay this one replaced had still to give.
    loop.interrupts = std::move(relay.interrupts);
    ConsoleRestart restart;
    // A console started warm as the service started is started cold at once where its warm start fails, as after a
    // warm restart: its first prompt ends that.
    if (relay.warm_at_start) {
        restart.stage = ConsoleRestart::Stage::starting;
        restart.started_warm = true;
        restart.old_pid = console.pid;
        restart.who = "the service's start";
    }
    loop.accept_again_ms = steady_ms();
    loop.next_second_ms = loop.accept_again_ms + 1000;
    for (;;) {
        const long long now = steady_ms();
        // A relay that stops takes no new connection: one it took now would have its line refused with the
        // console's input closed; left in the socket's queue, it ends before the relay's first word as the relay
        // goes, and its client sends the line to the relay that follows.
        const bool accepting = now >= loop.accept_again_ms && !loop.stopping;
        std::vector<unsigned long> ids;
        std::vector<pollfd> fds = poll_set(relay, signals, accepting, &ids);
        if (poll(fds.data(), fds.size(), next_wake(now, accepting, relay, restart, &loop)) < 0 && errno != EINTR)
            die(std::string("poll: ") + std::strerror(errno));
        relay.wiring.new_round();

        if (fds[0].revents & POLLIN)
            take_signals(signals, options, relay, &loop);
        bool console_ended = false;
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR))
            console_ended = !read_console(console, router);
        for (size_t i = 0; i < ids.size(); ++i) {
            // A client that can take more is sent to at the end of the round, with everything else.
            if ((fds[4 + i].revents & (POLLIN | POLLHUP | POLLERR)) && clients.serving(ids[i]))
                clients.read(router, ids[i]);
        }
        // A dropped client that takes the rest of its last word, or has gone, is done with at once.
        if (std::any_of(fds.begin() + 4 + static_cast<long>(ids.size()), fds.end(),
                        [](const pollfd &gone) { return gone.revents != 0; }))
            clients.flush_leaving();
        interrupt(clients.take_interrupt_requests(), relay, relay.wiring.now_ms(), &loop.interrupts);
        interrupt_verdicts(relay, relay.wiring.now_ms(), &loop.interrupts);
        for (const Clients::RestartRequest &request : clients.take_restart_requests())
            begin_restart(request, options, relay.wiring.now_ms(), relay, &restart);
        if (accepting && (fds[1].revents & POLLIN) && clients.accept(router, relay.listener, &loop.exhausted))
            loop.accept_again_ms = steady_ms() + kAcceptPauseMs;
        router.tick();
        write_console(console, router);
        step_restart(relay.wiring.now_ms(), relay, &restart);
        if (steady_ms() >= loop.next_second_ms) {
            clients.second_passed();
            loop.next_second_ms = steady_ms() + 1000;
        }
        // For a relay that finds the console again after this one has gone: whether it is at rest. Written once the
        // round's decisions are made and before any client is told of them, so that a client that has its answer
        // finds it said; a relay that went before leaves "busy", which is safe.
        if (router.at_rest())
            console.notes->idle_at = read_written(console.count);
        clients.end_round(router);
        router.resume();
        // A console that ended as a restart asked is followed by the next; any other end is the relay's too.
        if (console_ended && (loop.stopping || !restart_when_ended(options, relay, &restart)))
            return finish(options, relay, loop.stopping ? loop.stop_signal : 0, restart.going);
        if (const unsigned long by = clients.take_reload_request())
            replace(program, arguments, by, restart.stage != ConsoleRestart::Stage::none, loop.interrupts, relay);
    }
}

} // namespace relay
