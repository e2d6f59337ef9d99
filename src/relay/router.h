// SPDX-License-Identifier: Apache-2.0
// The relay's decisions joined: the console's output cut at its prompts (prompt_reader.h), whose turn it is
// (turns.h), the console's input accounted for (console_input.h) and what watchers see (watch_view.h), each client's
// bytes handed to the Sink. No system call, so that they can be tried by tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "console_child.h"
#include "console_input.h"
#include "metrics.h"
#include "prompt_reader.h"
#include "router_texts.h"
#include "state.h"
#include "turns.h"
#include "watch_view.h"

namespace relay {

// Where the router's decisions go; the loop around it moves the bytes.
struct Sink {
    virtual ~Sink() = default;
    virtual void to_client(unsigned long id, char type, const char *bytes, size_t size) = 0;
    // The console's output as it came, prompt text included and mark left out.
    virtual void to_log(const char *bytes, size_t size) = 0;
    // A line given to the relay has ended, or lines never began: how (metrics.h), how long it ran and how long it
    // had waited for the console (-1 for a line that never began), and how many such lines.
    virtual void count_lines(Outcome outcome, long long ran_ms, long long waited_ms, size_t lines = 1)
    {
        (void)outcome;
        (void)ran_ms;
        (void)waited_ms;
        (void)lines;
    }
    // Whose command the output to the log comes from from now on: the line the console runs, who "" for none.
    virtual void log_span(const std::string &who, const std::string &command)
    {
        (void)who;
        (void)command;
    }
    // A record of the log's (see log.h): its kind, its text, then what it quotes (a command) and what follows. A
    // record of kind "relay" is an event, which the journal gets too.
    virtual void log_record(const char *kind, const std::string &text, const std::string &quoted = "",
                            bool quote = false, const std::string &after = "") = 0;
    // The console's first prompt: the switch is up.
    virtual void ready() = 0;
    // Bytes written to the console's input that nobody has read from the pipe yet, now.
    virtual size_t input_queued() = 0;
    // The monotonic clock in milliseconds, which decides fair turns and when a waiting client is told why; and the
    // time of day, as the clients are shown it.
    virtual long long now_ms() = 0;
    virtual std::string now_utc() = 0;
    // The time of day in milliseconds since 1970, UTC.
    virtual long long utc_ms() = 0;
    // The console decides by the gate which lines written to it may still begin (input_count.h), so that lines may
    // be written ahead of a client's answers and still be withdrawn.
    virtual bool console_gates()
    {
        return false;
    }
    // The client may be given a line whose answer may bring expected bytes more: ahead of one running, only when no
    // output waits for it in the relay; else while its output waiting stays within its share of its bound.
    virtual bool keeps_up(unsigned long id, size_t expected, bool ahead)
    {
        (void)id;
        (void)expected;
        (void)ahead;
        return true;
    }
    // Every line written before upto that the console has not begun, withdrawn; returns the gate as it was.
    virtual uint64_t withdraw_written(uint64_t upto)
    {
        return upto << 1;
    }
    // What the relay holds back of the console's output, read from the pipe and not yet passed on as it may begin a
    // prompt, said before any of the bytes read with it goes anywhere: kept where a relay that follows this one
    // finds it.
    virtual void console_held(const char *bytes, size_t size)
    {
        (void)bytes;
        (void)size;
    }
    // The client may interrupt another user's command (root, the admin group).
    virtual bool may_interrupt_others(unsigned long id)
    {
        (void)id;
        return false;
    }
};

// The client a relay that finds a busy console makes for the empty line that asks it for its prompt: it never
// connects, its id above any the relay gives; the log names it so, and never in a command's record.
constexpr unsigned long kRelayBefore = ~0UL;
inline const std::string kRelayBeforeWho = "the relay before";

// A client waiting this long for another's command is told who runs what.
constexpr long long kTellWaitingMs = 1000;
// Clients that went with lines still to run, kept at most.
constexpr size_t kMaxGoneWithLines = 1024;
// While the relay holds a turn's lines back, a console that has taken every byte written and shows no prompt for
// this long may be in a subshell that waits for them: they are written after all.
constexpr long long kSubshellWaitMs = 20;

// One turn at a time: a client whose command is written to the console owns its input until the console is back at
// its prompt with every byte written for it taken, by the shell's loop or by a subshell of the library; the count
// the console gives at the prompt says so exactly. Other clients' commands wait, in the order they came; while one
// waits, a turn that has run for its slice is ended at the first such prompt, and the owner's further lines wait
// their next turn, round robin. A turn whose owner went before the console was back at its prompt passes to an
// attached session, which is told what it takes over.
class Router {
  public:
    // recent_lines: how many lines of the console's output are kept for clients that attach or watch later.
    Router(const std::string &mark, Sink &sink, size_t recent_lines = 200);

    void add_client(unsigned long id, uid_t uid, std::string user = "");
    // replay: how many of the recent lines to send first.
    void attach(unsigned long id, size_t replay = 0);
    void watch(unsigned long id, size_t replay = 0);
    // The command of the client's that the console runs now, if any, cut to a readable length.
    std::string running(unsigned long id) const;
    Mode mode(unsigned long id) const;
    // The client keeps the console for all of its lines, its turn never ended for another's.
    void exclusive(unsigned long id);
    bool is_exclusive(unsigned long id) const;
    // A row for the list of clients when the console is held by a client that has gone: user, uid, "gone", since
    // when it holds the console, what runs; empty otherwise.
    std::string gone_holder_row() const;
    // One command line, without its newline, and when it came (UTC, milliseconds since 1970).
    void command(unsigned long id, std::string text, long long received_ms);
    // The client's connection is gone; its lines already sent still run, and their output goes to the log.
    void client_gone(unsigned long id);

    void console_output(const char *bytes, size_t size);
    // The console's output ended: what was held back as a possible prompt is output after all.
    void console_output_ended();

    // The bytes for the console's input, from input_at() on; written(...) says how many went.
    const std::string &input() const
    {
        return input_.bytes();
    }
    size_t input_at() const
    {
        return input_.at();
    }
    bool input_pending() const
    {
        return input_.pending();
    }
    void written(size_t size)
    {
        input_.written(size);
    }
    // What the clock decides: clients waiting long are told why, and lines held back from a console that may be in a
    // subshell are written. Returns the milliseconds until it is wanted again, -1 for never.
    long long tick();
    // The clients' output has gone out as far as their sockets took it: lines held back while their owner was behind
    // may be written now.
    void resume()
    {
        feed();
    }
    // The console takes no more input: commands from now on are answered with a message.
    void input_closed();

    // Bytes of a client's commands that wait in the relay, its turn not come yet.
    size_t queued(unsigned long id) const;
    unsigned long owner() const
    {
        return turns_.owner();
    }
    bool started() const
    {
        return started_;
    }
    // The console waits at its prompt with every byte written to it taken, and nothing more to write.
    // The clients it knows: those connected and those that went with lines still to run.
    size_t known() const
    {
        return clients_.size();
    }
    bool at_rest() const
    {
        return started_ && turns_.owner() == 0 && input_.all_taken() && !input_.pending();
    }
    bool input_closed_by_relay() const
    {
        return closed_;
    }

    // The command the console runs now, once its loop began it, and whose it is; nullptr while none runs.
    const Running *current(unsigned long *owner) const;
    // The running command is sent SIGINT: nothing more is written to the console until its next prompt, or until
    // the hold is let go.
    // The line that ends at end was sent an interrupt: its end counts as interrupted.
    void interrupted(unsigned long long end)
    {
        interrupted_end_ = end;
    }
    // The console's output has ended and no console follows under this relay: what was held back is output, and
    // every line not done is counted as ended with it.
    void console_ended();
    void hold_for_interrupt(bool hold)
    {
        turns_.hold_for_interrupt(hold);
        if (!hold)
            feed();
    }
    // The console is to be restarted: no turn begins, and the one running ends at its next prompt, so that the
    // console comes to rest; let go, turns go on.
    void hold_for_restart(bool hold);
    // Before the relay's program is replaced: sessions waiting for their first prompt are shown the console's, as
    // the relay that follows would not know to show them one.
    void prompt_sessions_waiting()
    {
        prompt_unprompted(kConsolePrompt);
    }
    bool held_for_restart() const
    {
        return turns_.draining();
    }
    // Marked prompts seen, all told: one that comes while the console is at rest answers the relay.
    unsigned long long prompts() const
    {
        return prompts_;
    }
    // A new console took the place of the one that ended at rest: its output and input are counted anew, and it is
    // up at its first prompt. The clients, their modes and the lines they wait with are kept.
    void console_restarted();
    // One line from the relay to every attached session and watcher, the connection kept.
    void notify_sessions(const std::string &text);

    // The client's lines go to the console one at a time, each once the one before is done; with stop_on_failure,
    // none after one that fails.
    void stepwise(unsigned long id, bool stop_on_failure)
    {
        if (TurnClient *client = turns_.find_mutable(id))
            client->stepwise = kOneAtATime | (stop_on_failure ? kStopOnFailure : 0);
    }
    // The client's lines not yet written to the console, taken back and logged; how many.
    size_t withdraw(unsigned long id, const std::string &why);
    // Every client's lines the console has not begun, taken back as the relay stops, each client told how many
    // (kWithdrawn): they never run, and may be sent again to the relay that follows; for_good: no relay follows soon,
    // and each client is told why with the count, so that its lines end not run.
    void withdraw_all(const std::string &why, bool for_good = false);

    // The console found again after the relay that ran it went, written bytes all told: it is up, and per what the
    // relay before left on the count page, it is at its prompt, or it is asked for its prompt by an empty line, the
    // turn of a client that has gone, or it takes no more input.
    void adopt(Found found, unsigned long long written, long long now_utc);

    // Everything it decides by, to be carried to another router, which then decides the same.
    RouterState state() const;
    void restore(RouterState state);

  private:
    // The prompt reader's pieces, in order.
    struct Pieces;
    void output(const char *bytes, size_t size);
    void prompt(const PromptCount &count);
    void write_line(unsigned long id);
    void feed();
    void start_turn();
    void end_turn();
    void hand_over(unsigned long to);
    void hand_over_if_left();
    Holder holder() const;
    bool keeps_console(unsigned long id) const;
    std::string who(unsigned long id) const;
    // The owner went with the console inside its command.
    void mark_left(unsigned long owner);
    // The sessions waiting for their first prompt are shown this one.
    void prompt_unprompted(const std::string &shown);
    void ended_front();
    void forget_if_done(unsigned long id);
    size_t withdraw_written(unsigned long id);
    bool one_at_a_time(const TurnClient &client);
    // A client that is known and has not gone.
    bool present(unsigned long id) const
    {
        auto it = clients_.find(id);
        return it != clients_.end() && !it->second.gone;
    }
    void to_mode(Mode mode, char type, const char *bytes, size_t size);
    void tell_results(const PromptCount &count);
    void show_running();
    void replay(unsigned long id, size_t lines);

    Sink &sink_;
    std::map<unsigned long, RouterClient> clients_;
    bool started_ = false;
    bool closed_ = false;
    bool stopping_ = false; // the relay stops: lines that come are told they were never written
    PromptReader reader_;
    Turns turns_;
    ConsoleInput input_;
    WatchView view_;
    std::vector<Finished> finished_; // reused at each prompt
    // The console's output since its last prompt, and about the most a line printed lately: falling slowly from the
    // largest, so that one long answer keeps the lines written ahead few for a while.
    // Until the console has answered a line, a line is taken to print a few kilobytes.
    size_t output_since_prompt_ = 0, output_per_line_ = 4096;
    unsigned long long log_span_ = 0;
    unsigned long long interrupted_end_ = 0; // not carried to a relay that replaces this one // where the line the
                                             // log's output belongs to ends, 0 for none
    // The clients that may have to be told why they wait, among all that wait: each is checked at each tick and let
    // go once told or no longer waiting, so that a tick does not look through every client that ever queued a line.
    std::set<unsigned long> may_tell_;
    // The sessions and watchers connected, in the order of clients_, so that what goes to all of them does not look
    // through every client that has a line waiting.
    std::set<unsigned long> attached_, watchers_;
    // Sessions not yet shown a prompt: attached while a command whose owner went ran, or while a restarted console
    // came up (attach); not carried across a replacement, which shows them the console's first.
    std::set<unsigned long> unprompted_;
    size_t gone_ = 0; // clients that went and are kept for their lines, or for the turn they hold
    unsigned long long prompts_ = 0;
    bool restarted_ = false; // a console restarted under the clients, not up yet
};

} // namespace relay
