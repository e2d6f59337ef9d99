// SPDX-License-Identifier: Apache-2.0
// The relay's decisions joined: who gets which bytes of the console's output, and whose lines go to its input.
#include "router.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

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
        // A client that asked to stop at a failure has none of its later lines run: none was written, as they go
        // one at a time, and those that come are let go.
        TurnClient *client = turns_.find_mutable(line.id);
        if (client != nullptr && (client->stepwise & kStopOnFailure) != 0 && line.has_status &&
            !(count.status.size() == 1 && count.status[0] == '0')) {
            client->stopped = true;
            withdraw(line.id, "the line before failed");
        }
        // No status of its own (a line a subshell read, or a console that says none) is no failure.
        const bool ok = !line.has_status || count.status.empty() || count.status == "0";
        const Outcome outcome = line.end == interrupted_end_ ? Outcome::interrupted
                                : !present(line.id)          ? Outcome::timed_out
                                : ok                         ? Outcome::ok
                                                             : Outcome::shell_failed;
        // The relay's own empty line, which asked a console found again for its prompt, is nobody's command.
        if (line.id != kRelayBefore)
            sink_.count_lines(outcome, line.ms, line.waited_ms);
        if (!present(line.id))
            continue;
        // "<status>\t<start>\t<ms>", the status at most a sign and 18 digits, as the count's reading allows.
        char done[80];
        size_t size = line.has_status ? std::min<size_t>(count.status.size(), 20) : 0;
        std::memcpy(done, count.status.data(), size);
        done[size++] = '\t';
        size = static_cast<size_t>(std::to_chars(done + size, done + 48, line.began_utc).ptr - done);
        done[size++] = '\t';
        size = static_cast<size_t>(std::to_chars(done + size, done + sizeof(done), line.ms).ptr - done);
        sink_.to_client(line.id, kDone, done, size);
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

long long Router::tick()
{
    const long long now = sink_.now_ms();
    long long next = -1;
    auto sooner = [&next](long long wait) { next = next < 0 ? wait : std::min(next, wait); };
    // A console that has taken every byte written from the pipe and shows no prompt may be inside a subshell: lines
    // held back from it are written after a moment, and a turn whose owner has gone passes on.
    const unsigned long owner = turns_.owner();
    const TurnClient *owning = turns_.find(owner);
    const bool held = owning != nullptr && !owning->lines.empty();
    const bool left = owning != nullptr && !present(owner) && !held && !turns_.left();
    if ((held || left) && !turns_.idle() && !input_.pending()) {
        const long long emptied = input_.emptied_at();
        if (sink_.input_queued() > 0) {
            input_.set_emptied_at(-1);
            sooner(5);
        } else if (emptied < 0) {
            input_.set_emptied_at(now);
            feed();
            sooner(kSubshellWaitMs);
        } else if (now - emptied < kSubshellWaitMs) {
            sooner(kSubshellWaitMs - (now - emptied));
        } else if (held) {
            turns_.release_held(true);
            feed();
        } else {
            mark_left(owner);
            hand_over_if_left();
        }
    }
    // A client that waits long for another's command is told why, once.
    for (auto next_id = may_tell_.begin(); next_id != may_tell_.end();) {
        const unsigned long id = *next_id;
        TurnClient *waiting = turns_.find_mutable(id);
        // One that stops waiting now is looked at again when it next queues a line or its turn ends.
        if (waiting == nullptr || waiting->lines.empty() || waiting->told_waiting || !present(id) ||
            id == turns_.owner()) {
            next_id = may_tell_.erase(next_id);
            continue;
        }
        if (turns_.owner() == 0) {
            ++next_id;
            continue;
        }
        TurnClient &client = *waiting;
        // Behind a client that went, nothing will change by waiting: that is said at once.
        const long long waited = now - client.waiting_since, tell_after = turns_.left() ? 0 : kTellWaitingMs;
        if (waited < tell_after) {
            sooner(tell_after - waited);
            ++next_id;
            continue;
        }
        next_id = may_tell_.erase(next_id);
        client.told_waiting = true;
        const std::string told = waiting_notice(holder(), now - turns_.started_ms(), sink_.may_interrupt_others(id));
        sink_.to_client(id, kNotice, told.data(), told.size());
    }
    // An owner held back for reading slowly, at rest with lines waiting, which no prompt will wake: its next line
    // goes once it has caught up, and its turn ends on the clock as any other's, so that the console never waits for
    // it while others do.
    const unsigned long resting = turns_.owner();
    if (resting != 0 && turns_.idle() && turns_.has_lines(resting) && input_.all_taken() && !closed_) {
        if (turns_.holding(now))
            end_turn();
        else
            feed();
    }
    // The slice of a turn that others wait behind ends on the clock. (The owner may have changed above, and the one
    // that went been forgotten.)
    if (turns_.has_lines(turns_.owner())) {
        const long long slice = turns_.slice_ms();
        if (slice > 0 && !turns_.holding(now))
            sooner(std::max(0LL, slice - (now - turns_.started_ms())));
    }
    return next;
}

void Router::console_ended()
{
    console_output_ended();
    size_t lines = input_.untaken();
    for (const auto &[id, client] : clients_)
        if (const TurnClient *turn = turns_.find(id))
            lines += turn->lines.size();
    if (lines > 0)
        sink_.count_lines(Outcome::console_ended, -1, -1, lines);
}

void Router::input_closed()
{
    // What was written runs to the end of the input, as it would from a pipe closed behind it.
    closed_ = true;
    input_.close();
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

// Lines that must not run until the one before is done: those of a client that stops at a failure, and those of one
// that asked for its lines one at a time when the console cannot withdraw a line written to it.
bool Router::one_at_a_time(const TurnClient &client)
{
    return (client.stepwise & kStopOnFailure) != 0 || ((client.stepwise & kOneAtATime) != 0 && !sink_.console_gates());
}

// The client's lines written to the console and not begun, withdrawn by the gate; how many.
size_t Router::withdraw_written(unsigned long id)
{
    if (!sink_.console_gates() || input_.unbegun_of(id) == 0)
        return 0;
    const std::vector<Untaken> lines = input_.withdrawn(sink_.withdraw_written(input_.enqueued()));
    if (lines.empty())
        return 0;
    view_.drop_after(lines.back().start);
    if (TurnClient *client = turns_.find_mutable(id))
        client->written -= std::min<unsigned long long>(client->written, lines.size());
    // The console waits at its prompt for lines that are all withdrawn: the turn is over as at a prompt.
    if (turns_.owner() == id && input_.all_taken() && !turns_.idle()) {
        view_.clear();
        turns_.set_idle(true);
        // Decided as at a prompt; an exclusive owner that keeps the console is not told again that its lines were
        // taken, as the prompt before told it.
        if (turn_at_rest(turns_.has_lines(id), turns_.holding(sink_.now_ms()), keeps_console(id)) == AtRest::end)
            end_turn();
    }
    return lines.size();
}

size_t Router::withdraw(unsigned long id, const std::string &why)
{
    const size_t lines = turns_.withdraw(id) + withdraw_written(id);
    if (lines > 0) {
        sink_.log_record("relay", withdrawn_record(who(id), lines, why));
        sink_.count_lines(Outcome::not_run, -1, -1, lines);
    }
    return lines;
}

void Router::withdraw_all(const std::string &why, bool for_good)
{
    stopping_ = true;
    std::vector<unsigned long> ids;
    for (const auto &[id, client] : clients_)
        if (id != kRelayBefore && !client.gone)
            ids.push_back(id);
    for (unsigned long id : ids) {
        const size_t lines = withdraw(id, why);
        if (lines == 0)
            continue;
        const std::string told = std::to_string(lines) + (for_good ? "\t" + why : "");
        sink_.to_client(id, kWithdrawn, told.data(), told.size());
    }
}

void Router::adopt(Found found, unsigned long long written, long long now_utc)
{
    started_ = true;
    input_.start_at(written);
    // What the relay before wrote ahead and the console has not begun is nobody's now: its clients were told that
    // their lines may not have run.
    if (found != Found::cut_in_line && sink_.console_gates())
        sink_.withdraw_written(written);
    if (found == Found::cut_in_line) {
        input_closed();
    } else if (found == Found::busy) {
        add_client(kRelayBefore, 0, "relay-before");
        clients_.at(kRelayBefore).who = kRelayBeforeWho;
        command(kRelayBefore, "", now_utc);
        client_gone(kRelayBefore);
    }
}

RouterState Router::state() const
{
    RouterState state;
    state.clients = clients_;
    state.started = started_;
    state.closed = closed_;
    state.reader = reader_.state();
    state.turns = turns_.state();
    state.input = input_.state();
    state.view = view_.state();
    return state;
}

void Router::restore(RouterState state)
{
    clients_ = std::move(state.clients);
    started_ = state.started;
    closed_ = state.closed;
    reader_.restore(std::move(state.reader));
    turns_.restore(std::move(state.turns));
    input_.restore(std::move(state.input));
    view_.restore(std::move(state.view));
    // A relay of an earlier layout did not tell the turns who went.
    for (const auto &[id, client] : clients_)
        if (client.gone)
            turns_.went(id);
    gone_ = 0;
    for (const auto &[id, client] : clients_)
        gone_ += client.gone;
    may_tell_.clear();
    may_tell_.insert(turns_.waiting().begin(), turns_.waiting().end());
    attached_.clear();
    watchers_.clear();
    for (const auto &[id, client] : clients_)
        if (!client.gone && client.mode != Mode::command)
            (client.mode == Mode::watcher ? watchers_ : attached_).insert(id);
}

} // namespace relay
