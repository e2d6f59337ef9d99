// SPDX-License-Identifier: Apache-2.0
// The relay's decisions joined: who gets which bytes of the console's output, and whose lines go to its input.
#include "router.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "line_outcome.h"
#include "log.h"
#include "router_texts.h"
#include "protocol/protocol.h"

namespace relay {

namespace {

constexpr size_t kShownCommand = 4096; // of a command, shown to watchers and in the list of clients

std::string shown(const std::string &text)
{
    if (text.size() <= kShownCommand)
        return text;
    return text.substr(0, kShownCommand) + "... (" + std::to_string(text.size()) + " bytes)";
}

} // namespace

struct Router::Pieces {
    Router &router;
    void held(const char *bytes, size_t size)
    {
        router.sink_.console_held(bytes, size);
    }
    void output(const char *bytes, size_t size)
    {
        router.output(bytes, size);
    }
    void prompt(const PromptCount &count)
    {
        router.prompt(count);
    }
};

Router::Router(const std::string &mark, Sink &sink, size_t recent_lines)
    : sink_(sink), reader_(mark), view_(recent_lines)
{
}

// The line the console's loop ran is done: the log says how long it took.
void Router::ended_front()
{
    const Running *front = view_.front();
    if (front == nullptr || !view_.front_shown() || front->started_ms < 0)
        return;
    const long long ms = sink_.now_ms() - front->started_ms;
    if (front->who == kRelayBeforeWho)
        sink_.log_record("relay", "the command the relay before left ended: " + end_record("it", ms, ""));
    else
        sink_.log_record("end", end_record(front->who, ms, input_.ran_status()));
}

// An exclusive client that is still connected keeps the console when it has nothing more to run.
bool Router::keeps_console(unsigned long id) const
{
    const TurnClient *client = turns_.find(id);
    return client != nullptr && present(id) && client->exclusive;
}

void Router::command(unsigned long id, std::string text, long long received_ms)
{
    clients_.at(id);
    if (closed_) {
        // A relay that stops says the line was never written, so that it can go to the relay that follows.
        if (stopping_)
            sink_.to_client(id, kWithdrawn, "1", 1);
        sink_.count_lines(Outcome::console_ended, -1, -1);
        static const std::string kClosed = "switch-console-relay: the console takes no more input";
        sink_.to_client(id, kMessage, kClosed.data(), kClosed.size());
        return;
    }
    if (const TurnClient *client = turns_.find(id); client != nullptr && client->stopped) {
        sink_.log_record("relay", "not run for " + who(id) + ": \"" + text + "\": a line before it failed");
        sink_.count_lines(Outcome::not_run, -1, -1);
        return;
    }
    turns_.queue(id, std::move(text), received_ms, sink_.now_ms());
    may_tell_.insert(id);
    // The owner's lines go to the console as they come, as far as it is fed: a subshell it started may be waiting.
    if (turns_.owner() == id)
        feed();
    else
        start_turn();
}

// A turn whose owner has gone, left inside a command, passes to the longest attached session, so that no client can
// hold the console by leaving; with none attached, to the next that attaches.
void Router::hand_over_if_left()
{
    if (turns_.left() && !attached_.empty())
        hand_over(*attached_.begin());
}

Holder Router::holder() const
{
    Holder holder;
    holder.left = turns_.left();
    holder.left_by = turns_.left_by();
    holder.since = turns_.since();
    auto it = clients_.find(turns_.owner());
    holder.owner = it == clients_.end() ? "" : it->second.user;
    holder.front = view_.running() == 0 ? "" : view_.front_text();
    return holder;
}

void Router::mark_left(unsigned long owner)
{
    const RouterClient &gone = clients_.at(owner);
    turns_.mark_left(gone.user + "\t" + std::to_string(gone.uid));
}

void Router::prompt_unprompted(const std::string &shown)
{
    for (unsigned long id : unprompted_)
        sink_.to_client(id, kPrompt, shown.data(), shown.size());
    unprompted_.clear();
}

void Router::hand_over(unsigned long to)
{
    // Who held it, read before the turn passes: the record names the one who left.
    const Holder was = holder();
    if (unprompted_.erase(to) != 0) {
        const std::string &shown = view_.partial().empty() ? kConsolePrompt : view_.partial();
        sink_.to_client(to, kPrompt, shown.data(), shown.size());
    }
    const std::string told = take_over_notice(was);
    const unsigned long from = turns_.owner();
    turns_.hand_over(to, sink_.now_ms());
    sink_.log_record("relay", "take-over " + who(to) + ": " + holder_text(was));
    sink_.to_client(to, kNotice, told.data(), told.size());
    forget_if_done(from);
    feed();
}

// The owner's lines to the console's input, ahead of where it has read by about as many as it answered in the last
// slice: a console that answers fast is never kept waiting, and behind a slow command few lines wait in the pipe,
// so that a turn can end soon after its slice.
void Router::feed()
{
    const unsigned long owner = turns_.owner();
    const TurnClient *client = turns_.find(owner);
    if (client == nullptr || closed_)
        return;
    const long long now = sink_.now_ms();
    const size_t limit = input_.ahead_limit(now);
    if (client->lines.empty() || turns_.holding(now) || turns_.interrupting())
        return;
    while (!client->lines.empty()) {
        // A client that asked for its lines one at a time gets the next once the one before is done.
        if (view_.running() > 0 && one_at_a_time(*client))
            break;
        // Lines go to the console only while their owner keeps up with the output they may bring, so that one who
        // reads slowly is held back, not dropped for what it asked for; tick gives it the next once it has caught up.
        constexpr size_t kFramesPerLine = 64;
        if (present(owner) &&
            !sink_.keeps_up(owner, (view_.running() + 1) * (output_per_line_ + kFramesPerLine), view_.running() > 0))
            break;
        // Past the limit, one more is written once the console has taken all those written from the pipe: it may be
        // a subshell that reads them without a prompt.
        if (input_.untaken() >= limit && (input_.pending() || sink_.input_queued() > 0))
            break;
        write_line(owner);
    }
}

void Router::write_line(unsigned long id)
{
    PendingLine line = turns_.take_line(id);
    // The record says when the command came, when that was a moment before it went to the console.
    const RouterClient &client = clients_.at(id);
    const long long now = sink_.now_ms();
    const bool waited = now - line.arrived_ms >= 100;
    // Nobody ran the relay's own empty line: the audit trail says what it is, never as a command of root's.
    if (id == kRelayBefore)
        sink_.log_record("relay", "the relay before left the console inside a command: an empty line asks it for "
                                  "its prompt");
    else
        sink_.log_record("cmd", client.who + " ", line.text, true,
                         waited ? " arrived=" + utc_ms_text(line.received_ms) : "");
    view_.push(shown(line.text), client, input_.enqueued() + line.text.size() + 1);
    input_.push(id, std::move(line.text), now, sink_.utc_ms(), line.arrived_ms);
    // A line that comes while the console waits at its prompt is the one it reads next.
    if (view_.running() == 1 && started_)
        show_running();
}

// A turn begins only while the console waits at its prompt with nothing of an earlier turn left to take.
void Router::start_turn()
{
    if (!started_ || turns_.owner() != 0 || closed_)
        return;
    if (turns_.start(sink_.now_ms()) == 0)
        return;
    turns_.set_since(sink_.now_utc());
    view_.clear();
    feed();
}

void Router::end_turn()
{
    // The console is at its own prompt: so are the sessions that attached while a command of one who went ran.
    prompt_unprompted(kConsolePrompt);
    view_.clear();
    const unsigned long id = turns_.end(sink_.now_ms());
    may_tell_.insert(id);
    if (present(id)) {
        const std::string lines = std::to_string(turns_.client(id).written);
        sink_.to_client(id, kTaken, lines.data(), lines.size());
    }
    forget_if_done(id);
    start_turn();
}

void Router::to_mode(Mode mode, char type, const char *bytes, size_t size)
{
    for (unsigned long id : mode == Mode::watcher ? watchers_ : attached_)
        sink_.to_client(id, type, bytes, size);
}

// Output between prompts belongs to the turn's owner; while no turn runs (and before the first prompt), to the
// attached sessions. Watchers and the log get all of it.
void Router::output(const char *bytes, size_t size)
{
    if (size == 0)
        return;
    output_since_prompt_ += size;
    // The log names whose output it left out: the span changes with the line the console runs.
    const Running *front = view_.front();
    const unsigned long long span = front != nullptr ? front->end : 0;
    if (span != log_span_) {
        log_span_ = span;
        sink_.log_span(front != nullptr ? front->who : "", front != nullptr ? front->text : "");
    }
    sink_.to_log(bytes, size);
    to_mode(Mode::watcher, kOutput, bytes, size);
    view_.remember(bytes, size);
    const unsigned long owner = turns_.owner();
    if (owner != 0) {
        if (present(owner))
            sink_.to_client(owner, kOutput, bytes, size);
        // Output without a prompt may be a subshell's own prompt, waiting for the next line.
        feed();
    } else if (started_ || !restarted_) {
        // A console restarted under the sessions says its start to the log and the watchers: the sessions are told
        // of the restart in a notice, and go on at the prompt they have.
        to_mode(Mode::attached, kOutput, bytes, size);
    }
}

// Watchers see the command the console runs next after its prompt, as a terminal would have shown it.
void Router::show_running()
{
    if (!view_.show_front(sink_.now_ms()))
        return;
    // Made only for watchers: this runs for every command.
    if (!watchers_.empty()) {
        const std::string who = view_.front_shown_to_watchers();
        to_mode(Mode::watcher, kShown, who.data(), who.size());
    }
}

void Router::hold_for_restart(bool hold)
{
    turns_.drain(hold);
    if (!hold)
        start_turn();
}

void Router::notify_sessions(const std::string &text)
{
    to_mode(Mode::attached, kNotice, text.data(), text.size());
    to_mode(Mode::watcher, kNotice, text.data(), text.size());
}

void Router::console_restarted()
{
    reader_.restore(ReaderState());
    input_ = ConsoleInput();
    started_ = false;
    closed_ = false;
    restarted_ = true;
    output_since_prompt_ = 0;
    view_.clear();
}

void Router::prompt(const PromptCount &count)
{
    ++prompts_;
    // The console at rest, held for a restart, prompts only to answer the relay's request: nobody's output.
    if (started_ && turns_.draining() && turns_.owner() == 0) {
        tell_results(count);
        return;
    }
    output_per_line_ = std::max(output_since_prompt_, output_per_line_ - output_per_line_ / 16);
    output_since_prompt_ = 0;
    tell_results(count);
    turns_.release_held(false);
    turns_.hold_for_interrupt(false);
    sink_.to_log(kConsolePrompt.data(), kConsolePrompt.size());
    to_mode(Mode::watcher, kOutput, kConsolePrompt.data(), kConsolePrompt.size());
    view_.remember(kConsolePrompt.data(), kConsolePrompt.size());
    if (!started_) {
        started_ = true;
        sink_.ready();
        // After a restart the sessions attached before it have their prompt already; those that attached while the
        // console was down are shown this one.
        if (!restarted_)
            to_mode(Mode::attached, kPrompt, kConsolePrompt.data(), kConsolePrompt.size());
        else
            prompt_unprompted(kConsolePrompt);
        restarted_ = false;
        start_turn();
        return;
    }
    const unsigned long owner = turns_.owner();
    if (owner == 0) {
        to_mode(Mode::attached, kPrompt, kConsolePrompt.data(), kConsolePrompt.size());
        return;
    }
    if (present(owner))
        sink_.to_client(owner, kPrompt, kConsolePrompt.data(), kConsolePrompt.size());
    ended_front();
    // Every byte written for the turn taken, by the loop or by a subshell, and the console back at its prompt.
    if (input_.all_taken()) {
        view_.clear();
        turns_.set_idle(true);
        const TurnClient *client = turns_.find(owner);
        const bool more = client != nullptr && !client->lines.empty();
        switch (turn_at_rest(more, turns_.holding(sink_.now_ms()), keeps_console(owner))) {
        case AtRest::end:
            end_turn();
            return;
        case AtRest::keep: {
            // An exclusive client keeps the console: it is told that all its lines were taken.
            const std::string lines = std::to_string(client->written);
            sink_.to_client(owner, kTaken, lines.data(), lines.size());
            return;
        }
        case AtRest::feed:
            feed();
            return;
        }
        return;
    }
    // The line that ran is done; the console reads the next one.
    view_.pop_shown();
    show_running();
    feed();
}

// Each line the console has taken since the last prompt is done: its client is told what the shell returned for it.
void Router::tell_results(const PromptCount &count)
{
    finished_.clear();
    input_.prompt(count, sink_.now_ms(), sink_.utc_ms(), &finished_);
    for (const Finished &line : finished_) {
        TurnClient *client = turns_.find_mutable(line.id);
        LineEnd end;
        end.interrupted = line.end == interrupted_end_;
        end.client_present = present(line.id);
        end.has_status = line.has_status;
        end.status = count.status;
        end.stop_on_failure = client != nullptr && (client->stepwise & kStopOnFailure) != 0;
        // A client that asked to stop at a failure has none of its later lines run: none was written, as they go
        // one at a time, and those that come are let go.
        if (stops_client(end)) {
            client->stopped = true;
            withdraw(line.id, "the line before failed");
        }
        // The relay's own empty line, which asked a console found again for its prompt, is nobody's command.
        if (line.id != kRelayBefore)
            sink_.count_lines(outcome_of(end), line.ms, line.waited_ms);
        if (!end.client_present)
            continue;
        const std::string done = done_text(end, line.began_utc, line.ms);
        sink_.to_client(line.id, kDone, done.data(), done.size());
    }
}

void Router::console_output(const char *bytes, size_t size)
{
    Pieces pieces{*this};
    reader_.read(bytes, size, pieces);
}

void Router::console_output_ended()
{
    const std::string held = reader_.take_held();
    output(held.data(), held.size());
}

size_t Router::queued(unsigned long id) const
{
    const TurnClient *client = turns_.find(id);
    return client == nullptr ? 0 : client->queued;
}

const Running *Router::current(unsigned long *owner) const
{
    const Running *front = view_.front();
    *owner = turns_.owner();
    if (*owner == 0 || front == nullptr || !view_.front_shown() || front->started_ms < 0)
        return nullptr;
    return front;
}

} // namespace relay
