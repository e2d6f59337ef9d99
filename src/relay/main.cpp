// SPDX-License-Identifier: Apache-2.0
// switch-console-relay: runs the console as its child and serves its diagnostic shell on a Unix socket to local
// clients, one client's commands at a time, every command and all output logged. This file wires the parts together
// and runs the poll loop.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <string>
#include <vector>

extern char **environ;

#include "clients.h"
#include "interrupts.h"
#include "console_child.h"
#include "listener.h"
#include "log.h"
#include "notify.h"
#include "options.h"
#include "protocol/protocol.h"
#include "replace.h"
#include "router.h"
#include "state.h"

namespace {

// The router's decisions, carried out: frames to the clients, bytes and lines to the log, readiness to the service
// manager.
struct Wiring : relay::Sink {
    relay::Clients &clients;
    relay::Log &log;
    const relay::ConsoleChild &console;

    Wiring(relay::Clients &c, relay::Log &l, const relay::ConsoleChild &child) : clients(c), log(l), console(child)
    {
        new_round();
    }

    // The clocks, read once a round of the poll loop for all the round's decisions and log lines: on some virtual
    // machines a read of the clock costs more than the rest of a command's handling.
    void new_round()
    {
        now_ =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        timespec utc{};
        clock_gettime(CLOCK_REALTIME, &utc);
        utc_ = static_cast<long long>(utc.tv_sec) * 1000 + utc.tv_nsec / 1000000;
        log.set_time(utc);
    }
    long long now_ = 0, utc_ = 0;

    void to_client(unsigned long id, char type, const char *bytes, size_t size) override
    {
        clients.send(id, type, bytes, size);
    }
    void to_log(const char *bytes, size_t size) override
    {
        log.output(bytes, size);
    }
    void log_record(const char *kind, const std::string &text, const std::string &quoted, bool quote,
                    const std::string &after) override
    {
        if (std::strcmp(kind, "relay") == 0)
            log.event(text);
        else
            log.record(kind, text, quoted, quote, after);
    }
    void ready() override
    {
        // The log says the switch is up before the service manager hears of it.
        log.event("ready: the switch is up");
        log.flush();
        relay::notify_service_manager("READY=1");
    }
    size_t input_queued() override
    {
        return relay::console_queued(console);
    }
    // Once said, it holds for the console's life; read from the page until then, as the page's line is busy.
    bool console_gates() override
    {
        if (!gates_)
            gates_ = __atomic_load_n(&console.count->gated, __ATOMIC_SEQ_CST) == 1;
        return gates_;
    }
    bool gates_ = false;
    bool keeps_up(unsigned long id, size_t expected) override
    {
        return clients.keeps_up(id, expected);
    }
    uint64_t withdraw_written(uint64_t upto) override
    {
        return relay::withdraw_lines(&console.count->gate, upto);
    }
    long long now_ms() override
    {
        return now_;
    }
    std::string now_utc() override
    {
        return relay::now_utc();
    }
    long long utc_ms() override
    {
        return utc_;
    }
};

// An interrupt sent, waiting to say whether the command ended.
struct PendingInterrupt {
    unsigned long by = 0;
    unsigned long long end = 0; // where the command ends in the console's input: the same command while it runs
    long long deadline_ms = 0;
    relay::InterruptTold told;
};

// The requests to interrupt the running command, each decided, carried out and logged; those sent wait for their
// verdict in pending.
void interrupt(const std::vector<std::pair<unsigned long, bool>> &requests, relay::Router &router,
               relay::Clients &clients, relay::Log &log, const relay::ConsoleChild &console, long long now_ms,
               std::vector<PendingInterrupt> *pending)
{
    for (const auto &[id, own] : requests) {
        auto asker = clients.all().find(id);
        if (asker == clients.all().end())
            continue;
        relay::InterruptAsk ask;
        ask.id = id;
        ask.uid = asker->second.uid;
        ask.own = own;
        ask.admin = (asker->second.rights & relay::kMayInterruptOthers) != 0;
        ask.admin_group = clients.limits().admin_group_name;
        unsigned long owner = 0;
        const relay::Running *running = router.current(&owner);
        relay::InterruptTold told;
        const relay::InterruptStep step = relay::decide_interrupt(
            ask, running, owner, running != nullptr && relay::console_catches(console, SIGINT), now_ms, &told);
        const std::string who = asker->second.user + "(" + std::to_string(ask.uid) + ")#" + std::to_string(id);
        const std::string whose = "\"" + told.command + "\" of " + told.user + "(" + std::to_string(told.uid) + ")";
        if (step == relay::InterruptStep::send) {
            if (relay::signal_console(console, SIGINT)) {
                router.hold_for_interrupt(true);
                log.event("interrupt by " + who + ": " + whose + " after " + std::to_string(told.ms) +
                          " ms: SIGINT sent");
                pending->push_back(PendingInterrupt{id, running->end, now_ms + relay::kInterruptVerdictMs, told});
                continue;
            }
            told.result = "refused";
            told.why = std::string("SIGINT could not be sent: ") + std::strerror(errno);
            log.event("interrupt by " + who + " failed: " + whose + ": " + told.why);
        }
        if (step == relay::InterruptStep::refuse)
            log.event("interrupt by " + who + " refused: " + whose + ": " + told.why);
        const std::string payload = told.payload();
        clients.send(id, relay::kInterrupted, payload.data(), payload.size());
    }
}

// Each interrupt sent is told, once its command has ended or the time for it has passed, what came of it.
long long interrupt_verdicts(relay::Router &router, relay::Clients &clients, relay::Log &log, long long now_ms,
                             std::vector<PendingInterrupt> *pending)
{
    long long next = -1;
    for (auto it = pending->begin(); it != pending->end();) {
        unsigned long owner = 0;
        const relay::Running *running = router.current(&owner);
        const bool ended = running == nullptr || running->end != it->end;
        if (!ended && now_ms < it->deadline_ms) {
            next = next < 0 ? it->deadline_ms - now_ms : std::min(next, it->deadline_ms - now_ms);
            ++it;
            continue;
        }
        if (!ended) {
            it->told.result = "still-running";
            it->told.why = "still running " + std::to_string(relay::kInterruptVerdictMs / 1000) +
                           " s after SIGINT: the library may ignore it";
            // Whatever the library does with it, the owner's further lines go to the console again.
            router.hold_for_interrupt(false);
        }
        log.event("interrupted \"" + it->told.command + "\" of " + it->told.user + "(" + std::to_string(it->told.uid) +
                  "): " + (ended ? "it ended" : it->told.why));
        const std::string payload = it->told.payload();
        clients.send(it->by, relay::kInterrupted, payload.data(), payload.size());
        it = pending->erase(it);
    }
    return next;
}

// How long a console is given to end once its input is closed at a stop: less than the unit's stop timeout.
constexpr int kStopSeconds = 100;

// After the console's output has ended: tells every client, logs the exit status and returns it as the relay's.
int finish(const relay::Options &options, relay::Router &router, relay::Clients &clients, relay::Log &log,
           Wiring &wiring, const relay::ConsoleChild &console, int listener)
{
    router.console_output_ended();
    // A relay started after this one finds no console to take over: the next start brings the switch up anew.
    relay::unstore_console();
    int status = relay::wait_console(console);
    // The console may have taken its time to exit after its output ended: the exit is stamped when it came.
    wiring.new_round();
    // A console found again ends as asked when the relay closed its input; else the service starts again.
    int exit_status = status < 0          ? (router.input_closed_by_relay() ? 0 : 1)
                      : WIFEXITED(status) ? WEXITSTATUS(status)
                                          : 128 + WTERMSIG(status);
    std::string what = status < 0 ? "the console ended; its exit status is not known to this relay, which found it "
                                    "again after the relay that started it had gone"
                       : WIFEXITED(status) ? "the console exited with status " + std::to_string(WEXITSTATUS(status))
                                           : "the console was ended by signal " + std::to_string(WTERMSIG(status));
    // The loader's status for a program or library it cannot find, before the switch was ever up.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && !router.started())
        what = "the console could not be run (status 127): " + options.console +
               " or a library it needs, such as libsai.so.1, was not found";
    log.record("relay", "exit: " + what);
    relay::say(what);
    log.flush();
    close(listener);
    unlink(options.socket.c_str());
    clients.finish(router, "switch-console-relay: " + what);
    return exit_status;
}

// The relay's program replaced by the one installed now, between two rounds of the loop, when the state is whole:
// the new program goes on where this one stops. Returns only when it could not be: the client that asked is told
// why, and this program serves on.
void replace(const std::string &program, const std::vector<std::string> &arguments, unsigned long by,
             long long since_ms, int listener, int lock, relay::Router &router, relay::Clients &clients,
             relay::Log &log, const relay::ConsoleChild &console)
{
    std::string version;
    std::string why = relay::check_successor(program, arguments, &version);
    if (why.empty()) {
        log.event("replacing the relay: " + std::string(SWITCH_CONSOLE_VERSION) + " -> " + version);
        log.flush();
        relay::notify_service_manager("RELOADING=1");
        relay::RelayState state;
        state.version = SWITCH_CONSOLE_VERSION;
        state.listener = listener;
        state.lock = lock;
        state.since_ms = since_ms;
        state.reload_by = by;
        state.console = relay::console_state(console);
        state.router = router.state();
        state.clients = clients.state();
        state.log = log.state();
        why = relay::replace_program(program, arguments, state);
        relay::notify_service_manager("READY=1");
    }
    log.event("the relay was not replaced: " + why);
    const std::string told = "switch-console-relay: the relay was not replaced: " + why;
    clients.send(by, relay::kRefused, told.data(), told.size());
    clients.close_when_sent(by);
    clients.end_round(router);
}

} // namespace

int main(int argc, char **argv)
{
    relay::Options options = relay::parse_options(argc, argv);
    const std::vector<std::string> unknown = relay::unknown_settings(environ);
    if (options.check) {
        const std::string problem = relay::options_problem(options);
        for (const std::string &line : unknown)
            relay::say(line);
        if (!problem.empty())
            relay::die(problem);
        // Asked by a running relay that this program is to replace: the settings it was started with stand.
        if (options.takes_over != 0) {
            if (options.takes_over < relay::kOldestStateLayout || options.takes_over > relay::kStateLayout)
                relay::die("it cannot take over the state of a relay of layout " + std::to_string(options.takes_over) +
                           " (it reads layouts " + std::to_string(relay::kOldestStateLayout) + " to " +
                           std::to_string(relay::kStateLayout) + "): restart the service");
            std::printf("takes over: %s\n", SWITCH_CONSOLE_VERSION);
            return 0;
        }
        if (!unknown.empty())
            std::exit(1);
        relay::say("the options are fine");
        return 0;
    }
    relay::ClientLimits limits;
    limits.max_behind = options.max_behind;
    limits.max_pending = options.max_pending;
    limits.max_incoming = options.max_incoming;
    std::string why;
    if (!relay::socket_group(options.group, options.group_named, &limits.group, &why))
        relay::die(why, relay::kOptionsWrong);
    limits.group_name = options.group;
    // The groups of the further roles; their members reach the socket by its access list.
    for (auto [name, gid, named, named_name] :
         {std::tuple<const std::string *, gid_t *, bool *, std::string *>{&options.watch_group, &limits.watch_group,
                                                                          &limits.watch, &limits.watch_group_name},
          {&options.admin_group, &limits.admin_group, &limits.admin, &limits.admin_group_name}}) {
        if (name->empty())
            continue;
        group *found = getgrnam(name->c_str());
        if (found == nullptr)
            relay::die("no group named " + *name, relay::kOptionsWrong);
        *gid = found->gr_gid;
        *named = true;
        *named_name = *name;
    }
    if (!options.group_named && limits.group != 0) {
        // The relay's own group, by name for the messages.
        limits.group_name = std::to_string(limits.group);
        if (group *own = getgrgid(limits.group))
            limits.group_name = own->gr_name;
    }

    sigset_t handled, original;
    sigemptyset(&handled);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, &original);
    signal(SIGPIPE, SIG_IGN);
    int signals = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0)
        relay::die(std::string("signalfd: ") + std::strerror(errno));

    // Read now, while the path still names the program this process runs: an upgrade puts another there.
    const std::string program = relay::own_program();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    relay::RelayState carried;
    std::string why_not;
    const bool replacing = relay::carried_state(&carried, &why_not);
    if (!why_not.empty())
        relay::die(why_not);
    const std::map<std::string, int> stored = replacing ? std::map<std::string, int>() : relay::stored_descriptors();

    relay::Log log;
    log.open(options.log);
    relay::Clients clients(limits, log);
    relay::ConsoleChild console;
    Wiring wiring(clients, log, console);
    int listener = -1, lock = -1;
    long long since_ms = relay::now_utc_ms();
    relay::Found found = relay::Found::idle;
    bool adopted = false;
    if (replacing) {
        listener = carried.listener;
        lock = carried.lock;
        for (int fd : {listener, lock})
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        for (const auto &[id, client] : carried.clients.clients)
            fcntl(client.fd, F_SETFD, FD_CLOEXEC);
        for (const relay::LeavingClient &gone : carried.clients.leaving)
            fcntl(gone.fd, F_SETFD, FD_CLOEXEC);
        console = relay::console_from_state(carried.console);
        since_ms = carried.since_ms;
    } else {
        lock = relay::lock_socket_path(options.socket);
        auto kept = stored.find("listener");
        struct stat socket_file {};
        // A socket kept whose file is gone reaches nobody: the relay listens anew.
        const bool reachable = kept != stored.end() && lstat(options.socket.c_str(), &socket_file) == 0;
        if (kept != stored.end() && !reachable) {
            close(kept->second);
            relay::remove_stored_descriptor("listener");
        }
        listener = reachable ? kept->second : relay::listen_on(options.socket, limits.group);
        std::vector<gid_t> granted;
        if (limits.watch)
            granted.push_back(limits.watch_group);
        if (limits.admin)
            granted.push_back(limits.admin_group);
        if (!granted.empty() && !relay::grant_groups(options.socket, granted, &why))
            relay::die(why);
        if (reachable)
            fcntl(listener, F_SETFL, O_NONBLOCK);
        else if (kept != stored.end())
            relay::store_descriptor("listener", listener);
        std::string lost;
        adopted = relay::console_from_store(stored, &console, &lost);
        if (adopted) {
            found = relay::found_console(relay::read_written(console.count), console.notes->whole,
                                         console.notes->idle_at, relay::read_sequence(console.count));
        } else {
            for (const auto &[name, fd] : stored)
                if (name != "listener")
                    close(fd);
            if (!stored.empty()) {
                relay::unstore_console();
                log.event("the console the service manager kept is gone (" + lost + "): starting it again");
            }
        }
    }
    const std::string mark = replacing ? carried.console.mark
                             : adopted ? std::string(console.notes->mark)
                                       : relay::fresh_mark();
    relay::Router router(mark, wiring, options.recent_lines);
    if (replacing) {
        router.restore(std::move(carried.router));
        // An interrupt's verdict is not carried: its hold on the owner's lines is let go, as the verdict would.
        router.hold_for_interrupt(false);
        clients.restore(std::move(carried.clients));
        log.restore(std::move(carried.log));
        const std::string replaced =
            "relay replaced: " + carried.version + " -> " + SWITCH_CONSOLE_VERSION + ", console kept";
        log.event(replaced);
        if (carried.reload_by != 0) {
            clients.send(carried.reload_by, relay::kReplaced, replaced.data(), replaced.size());
            clients.close_when_sent(carried.reload_by);
        }
        if (router.started())
            relay::notify_service_manager("READY=1");
    } else if (adopted) {
        router.adopt(found, relay::read_written(console.count), relay::now_utc_ms());
        log.event("found the console again after the relay before had gone: pid " + std::to_string(console.pid) +
                  ", the switch was not brought up again");
        if (found == relay::Found::cut_in_line)
            log.event("the relay before went while writing a line to the console, which cannot be finished: the "
                      "console takes no more commands until the service is restarted");
        log.flush();
        relay::notify_service_manager("READY=1");
    } else {
        console = relay::start_console(options.console, mark, original);
        relay::store_console(console, listener);
        log.event("start: the console " + options.console + ", pid " + std::to_string(console.pid));
    }
    for (const std::string &line : unknown)
        log.event(line);
    log.flush();
    // Since when to the millisecond: a relay started again within the same second is another relay.
    clients.set_identity(std::string(SWITCH_CONSOLE_VERSION) + "\t" + relay::utc_ms_text(relay::now_utc_ms()) + "\t" +
                         std::to_string(console.pid) + "\t" + relay::utc_ms_text(console.notes->console_since));

    std::vector<PendingInterrupt> interrupts;
    bool exhausted = false, stopping = false, console_killed = false;
    auto stop_deadline = std::chrono::steady_clock::now();
    auto accept_again = std::chrono::steady_clock::now();
    auto next_second = accept_again + std::chrono::seconds(1);
    for (;;) {
        const bool accepting = std::chrono::steady_clock::now() >= accept_again;
        std::vector<pollfd> fds = {{signals, POLLIN, 0},
                                   {accepting ? listener : -1, POLLIN, 0},
                                   {console.out, POLLIN, 0},
                                   {router.input_pending() ? console.in : -1, POLLOUT, 0}};
        std::vector<unsigned long> ids;
        for (const auto &[id, client] : clients.all()) {
            ids.push_back(id);
            short events = clients.takes_more(router, id) ? POLLIN : 0;
            if (client.behind > 0)
                events |= POLLOUT;
            fds.push_back({client.fd, events, 0});
        }
        for (const relay::Clients::Leaving &gone : clients.leaving())
            fds.push_back({gone.fd, POLLOUT, 0});
        int timeout = static_cast<int>(router.tick());
        const long long verdict = interrupt_verdicts(router, clients, log, wiring.now_ms(), &interrupts);
        if (verdict >= 0)
            timeout = std::min(timeout < 0 ? INT32_MAX : timeout, static_cast<int>(verdict) + 1);
        // A console that does not end once its input is closed is killed, before the service manager's own
        // timeout, which signals the relay alone.
        if (stopping) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(stop_deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 && !console_killed) {
                log.event("the console had not ended " + std::to_string(kStopSeconds) +
                          " s after its input was closed: killing it");
                relay::kill_console(console);
                console_killed = true;
            }
            timeout = std::min(timeout < 0 ? INT32_MAX : timeout,
                               console_killed ? 1000 : 1 + static_cast<int>(std::max<long long>(0, left.count())));
        }
        // Clients dropped and not yet told why are given a few seconds, counted by this timer.
        const auto now = std::chrono::steady_clock::now();
        if (!clients.leaving().empty())
            timeout = std::min(
                timeout < 0 ? INT32_MAX : timeout,
                1 + static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next_second - now).count()));
        if (!accepting)
            timeout = std::min(timeout < 0 ? INT32_MAX : timeout,
                               1 + static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        accept_again - std::chrono::steady_clock::now())
                                                        .count()));
        if (log.flush() && (timeout < 0 || timeout > 1000))
            timeout = 1000; // a log that could not be written is tried again now and then
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            relay::die(std::string("poll: ") + std::strerror(errno));
        wiring.new_round();

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            while (read(signals, &info, sizeof(info)) == sizeof(info)) {
                if (info.ssi_signo == SIGHUP) {
                    log.flush();
                    log.open(options.log);
                    log.event("signal 1: the log reopened");
                } else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    // The console ends as it does at the end of its input; the relay follows it.
                    log.event("signal " + std::to_string(info.ssi_signo) + ": closing the console's input");
                    relay::close_console_input(console, router);
                    if (!stopping) {
                        stopping = true;
                        stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStopSeconds);
                    }
                }
            }
        }
        bool console_ended = false;
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR))
            console_ended = !relay::read_console(console, router);
        for (size_t i = 0; i < ids.size(); ++i) {
            // A client that can take more is sent to at the end of the round, with everything else.
            if ((fds[4 + i].revents & (POLLIN | POLLHUP | POLLERR)) && clients.serving(ids[i]))
                clients.read(router, ids[i]);
        }
        // A dropped client that takes the rest of its last word, or has gone, is done with at once.
        if (std::any_of(fds.begin() + 4 + static_cast<long>(ids.size()), fds.end(),
                        [](const pollfd &gone) { return gone.revents != 0; }))
            clients.flush_leaving();
        interrupt(clients.take_interrupt_requests(), router, clients, log, console, wiring.now_ms(), &interrupts);
        interrupt_verdicts(router, clients, log, wiring.now_ms(), &interrupts);
        if (accepting && (fds[1].revents & POLLIN) && clients.accept(router, listener, &exhausted))
            accept_again = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        router.tick();
        relay::write_console(console, router);
        if (std::chrono::steady_clock::now() >= next_second) {
            clients.second_passed();
            next_second = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        // For a relay that finds the console again after this one has gone: whether it is at rest. Written once the
        // round's decisions are made and before any client is told of them, so that a client that has its answer
        // finds it said; a relay that went before leaves "busy", which is safe.
        if (router.at_rest())
            console.notes->idle_at = relay::read_written(console.count);
        clients.end_round(router);
        router.resume();
        if (console_ended)
            return finish(options, router, clients, log, wiring, console, listener);
        if (const unsigned long by = clients.take_reload_request())
            replace(program, arguments, by, since_ms, listener, lock, router, clients, log, console);
    }
}
