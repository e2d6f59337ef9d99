// SPDX-License-Identifier: Apache-2.0
// The console restarted under the running relay, warm or cold, with the socket, every client and every waiting line
// kept.
#include "console_restart.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"
#include "notify.h"
#include "protocol/protocol.h"
#include "reboot.h"
#include "warm_note.h"

namespace relay {

namespace {

// How the log names what was asked.
std::string asked_for(const ConsoleRestart &restart)
{
    return restart.reboot ? "warm reboot by " + restart.who : "console restart by " + restart.who;
}

// What the asker is told when nothing was done: "not restarted", or for a reboot "not rebooted".
std::string not_done(const ConsoleRestart &restart)
{
    return restart.reboot ? "not rebooted: " : "not restarted: ";
}

// The one who asked is told "<exit status>\t<text>", and the log the text.
void tell(Relay &relay, const ConsoleRestart &restart, int status, const std::string &text)
{
    relay.log.event(asked_for(restart) + ": " + text);
    const std::string told = std::to_string(status) + "\t" + text;
    relay.clients.send(restart.by, kRestarted, told.data(), told.size());
    relay.clients.close_when_sent(restart.by);
}

// The restart is over, whichever way: turns go on, on whichever console there is.
void end_restart(Relay &relay, ConsoleRestart *restart)
{
    relay.router->hold_for_restart(false);
    *restart = ConsoleRestart();
}

// Why a console cannot be asked for a warm shutdown.
std::string cannot_ask(const ConsoleChild &console)
{
    return "the console running (pid " + std::to_string(console.pid) +
           ") cannot be asked to restart warm: it was started before warm restarts were known, or without a "
           "warm-boot file; --cold restarts it";
}

void start_next(const Options &options, bool warm, Relay &relay, ConsoleRestart *restart)
{
    // Warm only on a state noted whole, the note taken away first.
    std::string why;
    if (warm && !take_note(options.warm_boot_file, &why)) {
        warm = false;
        restart->fell_back = why;
        relay.log.event("console restart: " + why + ": starting it cold");
    }
    const std::string mark = relay.console.notes != nullptr ? std::string(relay.console.notes->mark) : fresh_mark();
    release_console(&relay.console);
    relay.console = start_console(options.console, mark, ConsoleStart{options.warm_boot_file, warm});
    store_console(relay.console, relay.listener);
    relay.wiring.console_changed();
    relay.router->console_restarted();
    restart->stage = ConsoleRestart::Stage::starting;
    restart->started_warm = warm;
    count_console_start(&relay.metrics, warm, now_utc_ms());
    relay.log.event(std::string("start: the console ") + options.console + ", pid " +
                    std::to_string(relay.console.pid) + (warm ? ", warm: the switch kept" : ", cold"));
    relay.log.flush();
}

// The console answers a refusal before the prompt it serves on with: once that prompt is here, so is it.
void take_refusal(Relay &relay, ConsoleRestart *restart)
{
    Shutdown outcome = Shutdown::none;
    long long status = 0;
    std::string step;
    if (relay.router->prompts() == restart->prompts_at || !console_answer(relay.console, &outcome, &status, &step))
        return;
    tell(relay, *restart, 2,
         not_done(*restart) + step + "; nothing was removed and the console runs on as before (pid " +
             std::to_string(relay.console.pid) + ")");
    end_restart(relay, restart);
}

// The console removed the switch with its state written and noted: the asker is told that the reboot is asked,
// before it is, and systemd asked. Returns true once systemd took it, every client told and restart->going said;
// false, the reason in restart->fell_back, where it did not: the console starts again warm.
bool reboot_asked(const Options &options, const std::string &how, Relay &relay, ConsoleRestart *restart)
{
    const std::string verb = restart->kexec ? "systemctl start kexec.target" : "systemctl start reboot.target";
    relay.log.event(asked_for(*restart) + ": the console removed the switch with its state written and noted (" + how +
                    "): asking systemd for the reboot (" + verb + ")");
    const std::string asking = "rebooting warm: the switch's state is saved and noted (console pid " +
                               std::to_string(restart->old_pid) +
                               " shut down warm), and systemd is asked for the "
                               "reboot (" +
                               verb + "); the chip forwards on meanwhile";
    relay.clients.send(restart->by, kRebooting, asking.data(), asking.size());
    relay.clients.end_round(*relay.router);
    const std::string refused = ask_reboot(options.systemctl, restart->kexec, 30000);
    if (!refused.empty()) {
        restart->fell_back = "systemd did not take the reboot: " + refused;
        relay.log.event(asked_for(*restart) + ": " + restart->fell_back + ": starting the console again warm");
        return false;
    }
    restart->going = "the switch goes down for a warm reboot asked by " + restart->who +
                     ": the chip forwards on, and the console starts warm once the host is back";
    // What the console has not begun never runs, for the reason every client is told; no relay follows soon.
    relay.router->withdraw_all(restart->going, true);
    relay.router->notify_sessions(restart->going);
    tell(relay, *restart, 0,
         "rebooting warm: systemd took the reboot (" + verb +
             "); the console starts warm once the "
             "host is back, and switch-console-cmd --who says so");
    return true;
}

} // namespace

void begin_restart(const Clients::RestartRequest &request, const Options &options, long long now_ms, Relay &relay,
                   ConsoleRestart *restart)
{
    ConsoleRestart asked;
    asked.by = request.by;
    auto client = relay.clients.all().find(request.by);
    if (client == relay.clients.all().end())
        return;
    asked.who = client->second.user + "(" + std::to_string(client->second.uid) + ")#" + std::to_string(request.by);
    asked.cold = request.cold;
    asked.reboot = request.reboot;
    asked.kexec = request.kexec;
    std::string why;
    if (restart->stage != ConsoleRestart::Stage::none)
        why = "a restart of the console is under way";
    else if (request.reboot && options.warm_boot_file.empty())
        why = "the relay has no warm-boot file (--warm-boot-file), in which the switch's state would outlive the host";
    else if (!request.cold && options.warm_boot_file.empty())
        why = "the relay has no warm-boot file (--warm-boot-file): only --cold can restart the console";
    else if (!request.cold && relay.console.control < 0)
        why = cannot_ask(relay.console);
    else if (relay.router->input_closed_by_relay())
        why = "the console takes no more input";
    else if (request.kexec && !kexec_kernel_loaded())
        why = "no kernel is loaded for kexec (/sys/kernel/kexec_loaded is not 1): load one with kexec -l first, or "
              "reboot without --kexec";
    if (!why.empty()) {
        tell(relay, asked, 2, not_done(asked) + why + "; nothing was shut down and the console runs on as before");
        return;
    }
    asked.stage = ConsoleRestart::Stage::resting;
    asked.deadline_ms = now_ms + request.wait_ms;
    asked.old_pid = relay.console.pid;
    asked.shutdown_ms = options.restart_timeout_ms;
    // Read while the console runs: what of it the next one takes in, which its records name.
    asked.taken_in = replaced_on_disk(relay.console);
    *restart = asked;
    relay.log.event(asked_for(*restart) + ": " +
                    (restart->reboot
                         ? std::string(restart->kexec ? "into the kernel loaded for kexec" : "rebooting the host")
                     : restart->cold ? "cold"
                                     : "warm") +
                    ", once the console is at rest" +
                    (restart->taken_in.empty() ? "" : "; replaced on disk since it started: " + restart->taken_in));
    relay.router->hold_for_restart(true);
}

void restart_deadline(const ConsoleRestart &restart, Deadlines *deadlines)
{
    if (restart.stage == ConsoleRestart::Stage::resting)
        deadlines->at(restart.deadline_ms);
    if ((restart.stage == ConsoleRestart::Stage::asked || restart.stage == ConsoleRestart::Stage::closing) &&
        !restart.killed)
        deadlines->at(restart.shutdown_deadline_ms);
}

void step_restart(long long now_ms, Relay &relay, ConsoleRestart *restart)
{
    Router &router = *relay.router;
    switch (restart->stage) {
    case ConsoleRestart::Stage::none:
        return;
    case ConsoleRestart::Stage::resting:
        if (relay.clients.all().count(restart->by) == 0) {
            relay.log.event(asked_for(*restart) + ": given up, the client went before the console was at rest");
            end_restart(relay, restart);
            return;
        }
        if (router.at_rest()) {
            // The console says it knows the request before its first prompt, which a console at rest has shown.
            if (!restart->cold && !console_shuts_down_warm(relay.console)) {
                tell(relay, *restart, 2,
                     not_done(*restart) + cannot_ask(relay.console) + "; the console runs on as before");
                end_restart(relay, restart);
                return;
            }
            if (restart->cold) {
                // The end of input ends the console as a stop does; the service manager's copy would keep it open.
                remove_stored_descriptor("console-in");
                close(relay.console.in);
                relay.console.in = -1;
                restart->stage = ConsoleRestart::Stage::closing;
                restart->shutdown_deadline_ms = now_ms + restart->shutdown_ms;
                relay.log.event("console restart: the console (pid " + std::to_string(relay.console.pid) +
                                ") is at rest and its input closed");
            } else {
                restart->prompts_at = router.prompts();
                ask_warm_shutdown(relay.console);
                restart->stage = ConsoleRestart::Stage::asked;
                restart->shutdown_deadline_ms = now_ms + restart->shutdown_ms;
                relay.log.event("console restart: the console (pid " + std::to_string(relay.console.pid) +
                                ") is at rest and asked to shut down warm");
            }
            return;
        }
        if (now_ms >= restart->deadline_ms) {
            tell(relay, *restart, 124,
                 not_done(*restart) +
                     "the console was not at rest in time (a command ran on); nothing was shut down and it runs on as "
                     "before");
            end_restart(relay, restart);
        }
        return;
    case ConsoleRestart::Stage::asked:
    case ConsoleRestart::Stage::closing:
        // A library stuck in its shutdown would keep every line and client waiting: past the bound the console is
        // killed, and its end starts the next one cold.
        if (!restart->killed && now_ms >= restart->shutdown_deadline_ms) {
            restart->killed = true;
            restart->fell_back = "its shutdown did not end within " + std::to_string(restart->shutdown_ms / 1000) +
                                 " s (--restart-timeout): the console was killed";
            relay.log.event("console restart: the console (pid " + std::to_string(relay.console.pid) + ") " +
                            restart->fell_back.substr(4) + " and is started cold");
            kill(relay.console.pid, SIGKILL);
            return;
        }
        if (restart->stage == ConsoleRestart::Stage::asked && !restart->killed)
            take_refusal(relay, restart);
        return;
    case ConsoleRestart::Stage::starting: {
        if (!router.started())
            return;
        // The service's own warm start (no asker): said only where it fell back.
        if (restart->by == 0) {
            if (!restart->fell_back.empty()) {
                const std::string text = "the console was started cold after its warm start failed (pid " +
                                         std::to_string(restart->old_pid) + " -> " + std::to_string(relay.console.pid) +
                                         "), the switch brought up again; the library's status is in the log";
                relay.log.event(text);
                router.notify_sessions(text);
            }
            end_restart(relay, restart);
            return;
        }
        const std::string kind = restart->started_warm ? "warm" : "cold";
        std::string text = (restart->reboot ? not_done(*restart) : "") + "console restarted " + kind + ": pid " +
                           std::to_string(restart->old_pid) + " -> " + std::to_string(relay.console.pid) +
                           (restart->started_warm ? ", the switch kept" : ", the switch brought up again");
        if (!restart->fell_back.empty())
            text += " (" + restart->fell_back + ")";
        if (!restart->taken_in.empty())
            text += "; taken in: " + restart->taken_in;
        const bool clients_told = relay.clients.all().count(restart->by) != 0;
        router.notify_sessions(text);
        if (clients_told)
            tell(relay, *restart, restart->fell_back.empty() ? 0 : 1, text);
        else
            relay.log.event(asked_for(*restart) + ": " + text);
        end_restart(relay, restart);
        return;
    }
    }
}

bool restart_when_ended(const Options &options, Relay &relay, ConsoleRestart *restart)
{
    using Stage = ConsoleRestart::Stage;
    if (restart->stage != Stage::asked && restart->stage != Stage::closing && restart->stage != Stage::starting)
        return false;
    relay.router->console_output_ended();
    const int status = wait_console(relay.console);
    relay.wiring.new_round();
    const bool exited_0 = status < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string how = status < 0          ? "it ended"
                            : WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                                                : "it was ended by signal " + std::to_string(WTERMSIG(status));
    if (restart->stage == Stage::starting) {
        // A warm start that did not bring the switch up: cold at once, so that the chip comes up rather than not.
        if (!restart->started_warm || !WIFEXITED(status) || WEXITSTATUS(status) != kWarmStartFailed)
            return false;
        restart->fell_back = "the warm start failed; the library's status is in the log";
        // The chip did not forward on: there is no time without its host to tell.
        relay.wiring.host_gone_since_utc_ms = 0;
        relay.log.event("the console's warm start failed (" + how + "): starting it cold");
        start_next(options, false, relay, restart);
        return true;
    }
    bool warm = false;
    if (restart->stage == Stage::asked) {
        Shutdown outcome = Shutdown::none;
        long long library_status = 0;
        std::string step;
        const bool answered = console_answer(relay.console, &outcome, &library_status, &step);
        warm = !restart->killed && answered && outcome == Shutdown::removed && exited_0;
        // The state written whole is noted so, synced after it: only a note allows a warm start, this one's or that
        // of a relay that follows one killed before it started the console.
        const std::string unnoted = warm ? write_note(options.warm_boot_file, restart->who) : "";
        if (!unnoted.empty()) {
            warm = false;
            restart->fell_back = unnoted;
            relay.log.event("console restart: " + unnoted + ": starting it cold");
        } else if (restart->killed) {
            relay.log.event("console restart: the console was killed (" + how + "): starting it cold");
        } else if (!warm) {
            restart->fell_back = answered && outcome == Shutdown::failed
                                     ? "the warm shutdown failed: " + step
                                     : "the console ended without a warm shutdown (" + how + ")";
            relay.log.event("console restart: " + restart->fell_back + ": starting it cold");
        } else if (restart->reboot) {
            if (reboot_asked(options, how, relay, restart))
                return false;
        } else {
            relay.log.event("console restart: the console removed the switch with its state written (" + how +
                            "): starting it warm");
        }
    } else if (!restart->killed) {
        relay.log.event("console restart: the console ended as its input was closed (" + how + "): starting it cold");
    }
    start_next(options, warm, relay, restart);
    return true;
}

} // namespace relay
