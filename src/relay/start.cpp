// SPDX-License-Identifier: Apache-2.0
// The ways a relay starts: with a console of its own, with the console the service manager kept after a relay died,
// or in place of a relay whose program it replaces.
#include "start.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include "listener.h"
#include "notify.h"
#include "warm_note.h"
#include "protocol/protocol.h"

namespace relay {

int check_options(const Options &options, const std::vector<std::string> &unknown)
{
    // The unknown settings were said as the relay began.
    const std::string problem = options_problem(options);
    if (!problem.empty())
        die(problem);
    // Asked by a running relay that this program is to replace: the settings it was started with stand.
    if (options.takes_over != 0) {
        if (options.takes_over < kOldestStateLayout || options.takes_over > kStateLayout)
            die("it cannot take over the state of a relay of layout " + std::to_string(options.takes_over) +
                " (it reads layouts " + std::to_string(kOldestStateLayout) + " to " + std::to_string(kStateLayout) +
                "): restart the service");
        std::printf("takes over: %s\n", SWITCH_CONSOLE_VERSION);
        return 0;
    }
    if (!unknown.empty())
        return 1;
    say("the options are fine");
    return 0;
}

ClientLimits client_limits(const Options &options)
{
    ClientLimits limits;
    limits.max_behind = options.max_behind;
    limits.max_pending = options.max_pending;
    limits.max_incoming = options.max_incoming;
    std::string why;
    if (!socket_group(options.group, options.group_named, &limits.group, &why))
        die(why, kOptionsWrong);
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
            die("no group named " + *name, kOptionsWrong);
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
    return limits;
}

int take_signals()
{
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int signals = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0)
        die(std::string("signalfd: ") + std::strerror(errno));
    return signals;
}

std::string relay_metrics(const Relay &relay, bool up)
{
    Gauges gauges;
    gauges.up = up;
    gauges.version = SWITCH_CONSOLE_VERSION;
    if (relay.router)
        relay.clients.count_modes(*relay.router, gauges.clients);
    gauges.console_start_utc_ms = relay.console.notes != nullptr ? relay.console.notes->console_since : 0;
    gauges.relay_start_utc_ms = relay.started_utc_ms;
    gauges.log_cutting = relay.log.cut_since() > 0;
    // Read from /proc when the figures are written: at most once a second.
    gauges.restart_due = up && relay.console.pid > 0 && !replaced_on_disk(relay.console).empty();
    return exposition(relay.metrics, gauges);
}

void start_replaced(const Options &options, RelayState carried, Relay *relay)
{
    relay->listener = carried.listener;
    relay->lock = carried.lock;
    for (int fd : {relay->listener, relay->lock})
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    for (const auto &[id, client] : carried.clients.clients)
        fcntl(client.fd, F_SETFD, FD_CLOEXEC);
    for (const LeavingClient &gone : carried.clients.leaving)
        fcntl(gone.fd, F_SETFD, FD_CLOEXEC);
    relay->console = console_from_state(carried.console);
    relay->since_ms = carried.since_ms;

    Router &router = relay->router.emplace(carried.console.mark, relay->wiring, options.recent_lines);
    router.restore(std::move(carried.router));
    // The verdicts still to give go on; a relay of an earlier layout carried none, and its hold on the owner's lines
    // is let go, as the verdict would.
    relay->interrupts = std::move(carried.interrupts);
    if (relay->interrupts.empty())
        router.hold_for_interrupt(false);
    relay->clients.restore(std::move(carried.clients), router);
    relay->log.restore(std::move(carried.log));
    const std::string replaced =
        "relay replaced: " + carried.version + " -> " + SWITCH_CONSOLE_VERSION + ", console kept";
    // The log's kind already says it is the relay's: "relay replaced: ...", not "relay relay replaced: ...".
    relay->log.event(replaced.substr(std::string("relay ").size()));
    if (carried.reload_by != 0) {
        relay->clients.send(carried.reload_by, kReplaced, replaced.data(), replaced.size());
        relay->clients.close_when_sent(carried.reload_by);
    }
    if (router.started())
        notify_service_manager("READY=1");
}

namespace {

// The socket, taken from the service manager's store where it kept one that still has its file, else made anew and
// handed to the store; the further roles' groups let in either way.
void open_socket(const Options &options, const ClientLimits &limits, const std::map<std::string, int> &stored,
                 Relay *relay)
{
    relay->lock = lock_socket_path(options.socket);
    auto kept = stored.find("listener");
    struct stat socket_file {};
    // A socket kept whose file is gone reaches nobody: the relay listens anew.
    const bool reachable = kept != stored.end() && lstat(options.socket.c_str(), &socket_file) == 0;
    if (kept != stored.end() && !reachable) {
        close(kept->second);
        remove_stored_descriptor("listener");
    }
    relay->listener = reachable ? kept->second : listen_on(options.socket, limits.group);
    std::vector<gid_t> granted;
    if (limits.watch)
        granted.push_back(limits.watch_group);
    if (limits.admin)
        granted.push_back(limits.admin_group);
    std::string why;
    if (!granted.empty() && !grant_groups(options.socket, granted, &why))
        die(why);
    if (reachable)
        fcntl(relay->listener, F_SETFL, O_NONBLOCK);
    else if (kept != stored.end())
        store_descriptor("listener", relay->listener);
}

// The console the store kept, when it is still there: adopted where the relay before left it. Returns false, the
// store's other descriptors let go, when there is none to find.
bool find_console_again(const Options &options, const std::map<std::string, int> &stored, Relay *relay)
{
    std::string lost;
    if (!console_from_store(stored, &relay->console, &lost)) {
        for (const auto &[name, fd] : stored)
            if (name != "listener")
                close(fd);
        if (!stored.empty()) {
            unstore_console();
            relay->log.event("the console the service manager kept is gone (" + lost + "): starting it again");
        }
        return false;
    }
    const ConsoleChild &console = relay->console;
    const Found found = found_console(read_written(console.count), console.notes->whole, console.notes->idle_at,
                                      read_sequence(console.count));
    // The console waits for a write in flight while its writer lives, as this relay does now.
    if (found == Found::cut_in_line)
        end_cut_write(console.count);
    Router &router = relay->router.emplace(std::string(console.notes->mark), relay->wiring, options.recent_lines);
    router.adopt(found, read_written(console.count), now_utc_ms());
    // What the relay before had read and held back comes first, as it came.
    const std::string held = kept_held(console.notes);
    router.console_output(held.data(), held.size());
    relay->log.event("found the console again after the relay before had gone: pid " + std::to_string(console.pid) +
                     ", the switch was not brought up again");
    if (found == Found::cut_in_line)
        relay->log.event("the relay before went while writing a line to the console, which cannot be finished: the "
                         "console takes no more commands until the service is restarted");
    relay->log.flush();
    notify_service_manager("READY=1");
    return true;
}

// What a note says of the shutdown it followed, for the start's line: whether the host was rebooted since, and who
// asked.
std::string since_the_shutdown(const WarmNote &note)
{
    if (note.boot_id.empty())
        return "";
    const std::string boot = this_boot_id();
    std::string said = boot.empty()           ? "; this boot's id cannot be read"
                       : boot == note.boot_id ? "; the host was not rebooted since the warm shutdown"
                                              : "; the host was rebooted since the warm shutdown";
    if (note.at_utc_ms > 0)
        said += " at " + utc_ms_text(note.at_utc_ms);
    if (!note.by.empty())
        said += ", asked by " + note.by;
    return said;
}

} // namespace

void start_served(const Options &options, const ClientLimits &limits, const std::map<std::string, int> &stored,
                  Relay *relay)
{
    relay->since_ms = now_utc_ms();
    open_socket(options, limits, stored, relay);
    if (find_console_again(options, stored, relay))
        return;
    const std::string mark = fresh_mark();
    relay->router.emplace(mark, relay->wiring, options.recent_lines);
    // Cold, but where the state was noted whole after a warm shutdown: a warm reboot's, or that of a relay killed
    // between a console's warm shutdown and the next console's start.
    std::string noted;
    WarmNote note;
    const bool warm = !options.warm_boot_file.empty() && take_note(options.warm_boot_file, &noted, &note);
    if (!options.warm_boot_file.empty() && !warm) {
        relay->log.event("the console starts cold: " + noted);
    }
    if (warm)
        noted += since_the_shutdown(note);
    relay->console = start_console(options.console, mark, ConsoleStart{options.warm_boot_file, warm});
    store_console(relay->console, relay->listener);
    count_console_start(&relay->metrics, warm, now_utc_ms());
    relay->log.event("start: the console " + options.console + ", pid " + std::to_string(relay->console.pid) +
                     (warm ? ", warm: " + noted : ""));
    relay->warm_at_start = warm;
    if (warm) {
        // From the shutdown to the new console's first prompt, said once the switch is up.
        relay->wiring.host_gone_since_utc_ms = note.at_utc_ms;
    }
}

} // namespace relay
