// SPDX-License-Identifier: Apache-2.0
// Where the console's output is cut, which client owns the console's input, and who gets which bytes.
#include "router.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log.h"
#include "protocol/protocol.h"

namespace relay {

const std::string kConsolePrompt = "BCM.0> ";

namespace {

constexpr size_t kMaxDigits = 18;
constexpr size_t kShownCommand = 4096;         // of a command, shown to watchers and in the list of clients
constexpr size_t kRecentBytes = 256u << 10;    // kept of recent output, whatever the number of lines
constexpr size_t kRecentLineBytes = 16u << 10; // of one recent line

const std::string kNone;

void append_number(std::string &text, long long value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    text.append(digits, static_cast<size_t>(end - digits));
}

std::string shown(const std::string &text)
{
    if (text.size() <= kShownCommand)
        return text;
    return text.substr(0, kShownCommand) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Reads "<digits>,<digits>,<digits>,<status>;" from bytes, the status "-" or not and digits, "n" or nothing; a count
// without the status, as an older console gives it, is read too. Returns its length, 0 when the bytes end before it
// does, or npos when they are not such a count.
size_t parse_count(const char *bytes, size_t size, PromptCount *count)
{
    long long *fields[3] = {&count->lines, &count->unread, &count->written};
    size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        long long value = 0;
        size_t digits = 0;
        for (;;) {
            if (at == size)
                return 0;
            char c = bytes[at++];
            if (c >= '0' && c <= '9' && digits < kMaxDigits) {
                value = value * 10 + (c - '0');
                ++digits;
            } else if (digits > 0 && (c == ',' || (field == 2 && c == ';'))) {
                *fields[field] = value;
                if (c == ';')
                    return at;
                break;
            } else {
                return std::string::npos;
            }
        }
    }
    const size_t from = at;
    while (at < size && bytes[at] != ';' && at - from <= kMaxDigits)
        ++at;
    if (at == size)
        return 0;
    const std::string status(bytes + from, at - from);
    const size_t sign = !status.empty() && status[0] == '-' ? 1 : 0;
    const bool number = status.size() > sign && status.find_first_not_of("0123456789", sign) == std::string::npos;
    if (bytes[at] != ';' || !(status.empty() || status == "n" || number))
        return std::string::npos;
    count->status = status;
    return at + 1;
}

} // namespace

size_t find_marked_prompt(const std::string &marked, const char *bytes, size_t size, size_t *length, PromptCount *count,
                          size_t *partial)
{
    *partial = std::string::npos;
    size_t from = 0;
    while (from < size) {
        const void *found = memmem(bytes + from, size - from, marked.data(), marked.size());
        if (found == nullptr)
            break;
        size_t at = static_cast<size_t>(static_cast<const char *>(found) - bytes);
        size_t counted = parse_count(bytes + at + marked.size(), size - at - marked.size(), count);
        if (counted == 0) {
            *partial = at;
            return std::string::npos;
        }
        if (counted != std::string::npos) {
            *length = marked.size() + counted;
            return at;
        }
        from = at + 1;
    }
    // The longest end of the bytes that could still become a marked prompt.
    size_t keep = std::min(size - std::min(from, size), marked.size() - 1);
    while (keep > 0 && std::memcmp(bytes + size - keep, marked.data(), keep) != 0)
        --keep;
    if (keep > 0)
        *partial = size - keep;
    return std::string::npos;
}

Router::Router(std::string mark, Sink &sink, size_t recent_lines)
    : marked_(kConsolePrompt + mark), sink_(sink), recent_lines_(recent_lines)
{
}

void Router::add_client(unsigned long id, uid_t uid, std::string user)
{
    Client &client = clients_[id];
    client.uid = uid;
    client.user = user.empty() ? std::to_string(uid) : std::move(user);
    client.who = client.user + "(" + std::to_string(uid) + ")#" + std::to_string(id);
}

std::string Router::running(unsigned long id) const
{
    return owner_ == id && !turn_texts_.empty() ? turn_texts_.front().text : "";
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
    if (turn_texts_.empty() || !front_shown_)
        return;
    const Running &front = turn_texts_.front();
    if (front.started_ms >= 0) {
        // Written out by hand: this runs for every command, and a few string concatenations cost more than the rest.
        const long long ms = sink_.now_ms() - front.started_ms;
        std::string text;
        text.reserve(front.who.size() + ran_status_.size() + 40);
        text += front.who;
        text += ' ';
        append_number(text, ms / 1000);
        const char fraction[6] = {'.',
                                  static_cast<char>('0' + ms % 1000 / 100),
                                  static_cast<char>('0' + ms % 100 / 10),
                                  static_cast<char>('0' + ms % 10),
                                  ' ',
                                  's'};
        text.append(fraction, sizeof(fraction));
        if (!ran_status_.empty()) {
            text += " status=";
            text += ran_status_;
        }
        sink_.log_record("end", text);
    }
}

Mode Router::mode(unsigned long id) const
{
    auto it = clients_.find(id);
    return it == clients_.end() ? Mode::command : it->second.mode;
}

void Router::exclusive(unsigned long id)
{
    clients_.at(id).exclusive = true;
}

bool Router::is_exclusive(unsigned long id) const
{
    auto it = clients_.find(id);
    return it != clients_.end() && it->second.exclusive;
}

std::string Router::gone_holder_row() const
{
    if (!left_)
        return "";
    return left_by_ + "\tgone\t" + turn_since_ + "\t" + (turn_texts_.empty() ? "" : turn_texts_.front().text);
}

void Router::replay(unsigned long id, size_t lines)
{
    lines = std::min(lines, recent_.size());
    if (lines == 0)
        return;
    std::string earlier;
    for (size_t i = recent_.size() - lines; i < recent_.size(); ++i)
        earlier += recent_[i];
    sink_.to_client(id, kEarlier, earlier.data(), earlier.size());
}

// Whole lines of what watchers see, kept for those who come later; a line longer than is kept is cut.
void Router::remember(const char *bytes, size_t size)
{
    if (recent_lines_ == 0)
        return;
    while (size > 0) {
        const void *newline = std::memchr(bytes, '\n', size);
        size_t take = newline ? static_cast<size_t>(static_cast<const char *>(newline) - bytes) + 1 : size;
        recent_partial_.append(bytes,
                               std::min(take, kRecentLineBytes - std::min(kRecentLineBytes, recent_partial_.size())));
        bytes += take;
        size -= take;
        if (newline == nullptr)
            break;
        if (recent_partial_.back() != '\n')
            recent_partial_ += '\n';
        recent_bytes_ += recent_partial_.size();
        recent_.push_back(std::move(recent_partial_));
        recent_partial_.clear();
        while (recent_.size() > recent_lines_ || recent_bytes_ > kRecentBytes) {
            recent_bytes_ -= recent_.front().size();
            recent_.pop_front();
        }
    }
}

void Router::attach(unsigned long id, size_t lines)
{
    Client &client = clients_.at(id);
    client.mode = Mode::attached;
    sink_.log_record("relay", "attach " + who(id));
    replay(id, lines);
    // A session attached once the switch is up is shown the prompt at once; before, the first one comes.
    if (started_ && owner_ != id)
        sink_.to_client(id, kPrompt, kConsolePrompt.data(), kConsolePrompt.size());
    hand_over_if_left();
}

void Router::watch(unsigned long id, size_t lines)
{
    Client &client = clients_.at(id);
    client.mode = Mode::watcher;
    sink_.log_record("relay", "watch " + who(id));
    replay(id, lines);
    // After earlier lines, the line the console is on (its prompt, say), so that what comes next reads on from it;
    // without them, the prompt the console waits at, so that the next command shows after it.
    if (lines > 0 && !recent_partial_.empty())
        sink_.to_client(id, kOutput, recent_partial_.data(), recent_partial_.size());
    else if (lines == 0 && started_ && owner_ == 0 && recent_partial_ == kConsolePrompt)
        sink_.to_client(id, kOutput, kConsolePrompt.data(), kConsolePrompt.size());
}

void Router::command(unsigned long id, std::string text, long long received_ms)
{
    Client &client = clients_.at(id);
    if (closed_) {
        static const std::string kClosed = "switch-console-relay: the console takes no more input";
        sink_.to_client(id, kMessage, kClosed.data(), kClosed.size());
        return;
    }
    ++client.received;
    if (client.lines.empty()) {
        client.waiting_since = sink_.now_ms();
        client.told_waiting = false;
        if (owner_ != id)
            wait(id);
    }
    client.queued += text.size() + 1;
    client.lines.push_back(Line{std::move(text), received_ms, sink_.now_ms()});
    // The owner's lines go to the console as they come, as far as it is fed: a subshell it started may be waiting.
    if (owner_ == id)
        feed();
    else
        start_turn();
}

void Router::client_gone(unsigned long id)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    it->second.gone = true;
    if (it->second.mode != Mode::command)
        sink_.log_record("relay", "detach " + who(id));
    // An exclusive client's turn, or one whose lines the console has all taken, ends when it goes; one still
    // running passes on if the console stays inside it (see tick).
    if (owner_ == id && idle_ && it->second.lines.empty())
        end_turn();
    forget_if_done(id);
}

void Router::forget_if_done(unsigned long id)
{
    auto it = clients_.find(id);
    if (it != clients_.end() && it->second.gone && it->second.lines.empty() && owner_ != id)
        clients_.erase(it);
}

// A turn whose owner has gone, left inside a command, passes to the longest attached session, so that no client can
// hold the console by leaving; with none attached, to the next that attaches.
void Router::hand_over_if_left()
{
    if (!left_)
        return;
    for (const auto &[id, client] : clients_)
        if (client.mode == Mode::attached && !client.gone) {
            hand_over(id);
            return;
        }
}

std::string Router::holder() const
{
    const std::string what = turn_texts_.empty() ? "a command" : "\"" + turn_texts_.front().text + "\"";
    if (left_) {
        const std::string who = left_by_.substr(0, left_by_.find('\t'));
        const std::string uid = left_by_.substr(left_by_.find('\t') + 1);
        return "the console is inside " + what + ", left running by " + who + " (uid " + uid + ", gone) since " +
               turn_since_;
    }
    auto it = clients_.find(owner_);
    const std::string who = it == clients_.end() ? "a client" : it->second.user;
    return who + " runs " + what;
}

void Router::hand_over(unsigned long to)
{
    const std::string told = holder() + "; your lines go to it";
    const unsigned long from = owner_;
    owner_ = to;
    turn_started_ms_ = sink_.now_ms();
    left_ = false;
    left_by_.clear();
    sink_.log_record("relay", "take-over " + who(to) + ": " + holder());
    sink_.to_client(to, kNotice, told.data(), told.size());
    forget_if_done(from);
    // Its own lines, waiting until now, go to the console as they come from now on.
    for (auto at = waiting_.begin(); at != waiting_.end();)
        at = *at == to ? waiting_.erase(at) : at + 1;
    feed();
}

// Another client's lines wait for the console.
bool Router::others_waiting() const
{
    return slice_ms() > 0;
}

// How long the owner's turn runs while others wait: short when a client waits with its first command, longer when
// only clients that have had a turn already do; 0 when nobody waits.
long long Router::slice_ms() const
{
    long long slice = 0;
    for (unsigned long id : waiting_) {
        auto it = clients_.find(id);
        if (id == owner_ || it == clients_.end() || it->second.lines.empty())
            continue;
        if (it->second.last_turn_ms < 0)
            return kSliceMs;
        slice = kSharedSliceMs;
    }
    return slice;
}

// Whether the owner's further lines wait for its next turn: its slice has run and another client waits.
bool Router::holding() const
{
    auto it = clients_.find(owner_);
    if (it == clients_.end() || it->second.exclusive || release_held_)
        return false;
    const long long slice = slice_ms();
    return slice > 0 && sink_.now_ms() - turn_started_ms_ >= slice;
}

// The owner's lines to the console's input, ahead of where it has read by about as many as it answered in the last
// slice: a console that answers fast is never kept waiting, and behind a slow command few lines wait in the pipe,
// so that a turn can end soon after its slice.
void Router::feed()
{
    auto it = clients_.find(owner_);
    if (it == clients_.end() || closed_)
        return;
    Client &client = it->second;
    const long long now = sink_.now_ms();
    while (!recent_prompts_.empty() && now - recent_prompts_.front() >= kSliceMs)
        recent_prompts_.pop_front();
    const size_t limit = std::min(kLinesAhead, 1 + recent_prompts_.size());
    if (client.lines.empty() || holding())
        return;
    while (!client.lines.empty()) {
        // Past the limit, one more is written once the console has taken all those written from the pipe: it may be
        // a subshell that reads them without a prompt.
        if (untaken_.size() >= limit && (input_pending() || sink_.input_queued() > 0))
            break;
        write_line(owner_, client);
    }
}

void Router::write_line(unsigned long id, Client &client)
{
    Line line = std::move(client.lines.front());
    client.lines.pop_front();
    client.queued -= line.text.size() + 1;
    ++client.written;
    idle_ = false;
    emptied_at_ = -1;
    // The record says when the command came, when that was a moment before it went to the console.
    const std::string &name = client.who;
    const bool waited = sink_.now_ms() - line.arrived_ms >= 100;
    sink_.log_record("cmd", name + " ", line.text, true, waited ? " arrived=" + utc_ms_text(line.received_ms) : "");
    enqueued_ += line.text.size() + 1;
    turn_texts_.push_back(Running{shown(line.text), client.user, client.uid, enqueued_, name});
    untaken_.push_back(Untaken{enqueued_, id, sink_.now_ms(), sink_.utc_ms()});
    // A line that comes while the console waits at its prompt is the one it reads next.
    if (turn_texts_.size() == 1 && started_)
        show_running();
    // A long line is handed on, not copied, when nothing else waits for the console.
    if (input_.empty())
        input_ = std::move(line.text);
    else
        input_ += line.text;
    input_ += '\n';
}

// A turn begins only while the console waits at its prompt with nothing of an earlier turn left to take.
void Router::start_turn()
{
    if (!started_ || owner_ != 0 || closed_)
        return;
    while (!waiting_.empty()) {
        unsigned long id = waiting_.front();
        waiting_.pop_front();
        auto it = clients_.find(id);
        if (it == clients_.end() || it->second.lines.empty())
            continue;
        owner_ = id;
        turn_started_ms_ = sink_.now_ms();
        turn_since_ = sink_.now_utc();
        turn_texts_.clear();
        front_shown_ = false;
        release_held_ = false;
        feed();
        return;
    }
}

// Waiting clients are served the one whose last turn ended longest ago first, and those that never had one before
// all: so a one-shot among scripts pipelining waits for one short slice, and no script waits for ever behind others
// that take turns.
void Router::wait(unsigned long id)
{
    const long long last = clients_.at(id).last_turn_ms;
    auto at = waiting_.begin();
    while (at != waiting_.end() && !(clients_.count(*at) && clients_.at(*at).last_turn_ms > last))
        ++at;
    waiting_.insert(at, id);
}

void Router::end_turn()
{
    unsigned long id = owner_;
    owner_ = 0;
    left_ = false;
    left_by_.clear();
    turn_texts_.clear();
    front_shown_ = false;
    idle_ = true;
    auto it = clients_.find(id);
    if (it != clients_.end())
        it->second.last_turn_ms = sink_.now_ms();
    if (it != clients_.end() && !it->second.gone) {
        const std::string lines = std::to_string(it->second.written);
        sink_.to_client(id, kTaken, lines.data(), lines.size());
    }
    // Lines it sent that were held back wait for its next turn, after the clients waiting now.
    if (it != clients_.end() && !it->second.lines.empty()) {
        it->second.waiting_since = sink_.now_ms();
        it->second.told_waiting = false;
        wait(id);
    }
    forget_if_done(id);
    start_turn();
}

void Router::to_mode(Mode mode, char type, const char *bytes, size_t size)
{
    for (const auto &[id, client] : clients_)
        if (client.mode == mode && !client.gone)
            sink_.to_client(id, type, bytes, size);
}

// Output between prompts belongs to the turn's owner; while no turn runs (and before the first prompt), to the
// attached sessions. Watchers and the log get all of it.
void Router::output(const char *bytes, size_t size)
{
    if (size == 0)
        return;
    sink_.to_log(bytes, size);
    to_mode(Mode::watcher, kOutput, bytes, size);
    remember(bytes, size);
    if (owner_ != 0) {
        auto it = clients_.find(owner_);
        if (it != clients_.end() && !it->second.gone)
            sink_.to_client(owner_, kOutput, bytes, size);
        // Output without a prompt may be a subshell's own prompt, waiting for the next line.
        feed();
    } else {
        to_mode(Mode::attached, kOutput, bytes, size);
    }
}

// Watchers see the command the console runs next after its prompt, as a terminal would have shown it.
void Router::show_running()
{
    if (front_shown_ || turn_texts_.empty())
        return;
    front_shown_ = true;
    Running &running = turn_texts_.front();
    running.started_ms = sink_.now_ms();
    const std::string who = running.user + " " + std::to_string(running.uid) + "\n" + running.text;
    to_mode(Mode::watcher, kShown, who.data(), who.size());
    const std::string line = running.text + "\n";
    remember(line.data(), line.size());
}

void Router::prompt(const PromptCount &count)
{
    recent_prompts_.push_back(sink_.now_ms());
    if (recent_prompts_.size() > kLinesAhead)
        recent_prompts_.pop_front();
    const unsigned long long before = taken_;
    if (count.written >= count.unread)
        taken_ = std::max<unsigned long long>(taken_, static_cast<unsigned long long>(count.written - count.unread));
    tell_results(before, count);
    lines_read_ = count.lines;
    last_prompt_ms_ = sink_.now_ms();
    last_prompt_utc_ = sink_.utc_ms();
    release_held_ = false;
    emptied_at_ = -1;
    sink_.to_log(kConsolePrompt.data(), kConsolePrompt.size());
    to_mode(Mode::watcher, kOutput, kConsolePrompt.data(), kConsolePrompt.size());
    remember(kConsolePrompt.data(), kConsolePrompt.size());
    if (!started_) {
        started_ = true;
        sink_.ready();
        to_mode(Mode::attached, kPrompt, kConsolePrompt.data(), kConsolePrompt.size());
        start_turn();
        return;
    }
    if (owner_ == 0) {
        to_mode(Mode::attached, kPrompt, kConsolePrompt.data(), kConsolePrompt.size());
        return;
    }
    auto it = clients_.find(owner_);
    if (it != clients_.end() && !it->second.gone)
        sink_.to_client(owner_, kPrompt, kConsolePrompt.data(), kConsolePrompt.size());
    ended_front();
    // Every byte written for the turn taken, by the loop or by a subshell, and the console back at its prompt.
    if (taken_ >= enqueued_) {
        turn_texts_.clear();
        front_shown_ = false;
        idle_ = true;
        const bool more = it != clients_.end() && !it->second.lines.empty();
        const bool keeps = it != clients_.end() && !it->second.gone && it->second.exclusive;
        if ((more && holding()) || (!more && !keeps)) {
            end_turn();
            return;
        }
        if (!more) {
            // An exclusive client keeps the console: it is told that all its lines were taken.
            const std::string lines = std::to_string(it->second.written);
            sink_.to_client(owner_, kTaken, lines.data(), lines.size());
            return;
        }
        feed();
        return;
    }
    // The line that ran is done; the console reads the next one.
    if (!turn_texts_.empty() && front_shown_) {
        turn_texts_.pop_front();
        front_shown_ = false;
    }
    show_running();
    feed();
}

// Each line the console has taken since the last prompt is done: its client is told what the shell returned for it.
// Between two prompts the loop reads one line, the one that starts where the console had taken up to at the first;
// the shell may read more (a subshell), and those lines have no status of their own.
void Router::tell_results(unsigned long long before, const PromptCount &count)
{
    const bool loop_ran = count.lines > lines_read_;
    ran_status_ = loop_ran ? count.status : "";
    unsigned long long start = before;
    while (!untaken_.empty() && untaken_.front().end <= taken_) {
        const Untaken line = untaken_.front();
        untaken_.pop_front();
        const bool was_loops = start == before;
        const std::string &status = loop_ran && was_loops ? count.status : kNone;
        start = line.end;
        auto it = clients_.find(line.id);
        if (it == clients_.end() || it->second.gone)
            continue;
        // It began once it was written and the console was at its prompt; it ended now.
        const bool after_prompt = was_loops && last_prompt_ms_ > line.written_ms;
        const long long began = after_prompt ? last_prompt_ms_ : line.written_ms;
        const long long began_utc = after_prompt ? last_prompt_utc_ : line.written_utc;
        // "<status>\t<start>\t<ms>", the status at most a sign and 18 digits, as the count's reading allows.
        char done[80];
        size_t size = std::min<size_t>(status.size(), 20);
        std::memcpy(done, status.data(), size);
        done[size++] = '\t';
        size = static_cast<size_t>(std::to_chars(done + size, done + 48, began_utc).ptr - done);
        done[size++] = '\t';
        size = static_cast<size_t>(std::to_chars(done + size, done + sizeof(done), sink_.now_ms() - began).ptr - done);
        sink_.to_client(line.id, kDone, done, size);
    }
}

void Router::console_output(const char *bytes, size_t size)
{
    std::string joined;
    if (!held_.empty()) {
        joined = std::move(held_);
        held_.clear();
        joined.append(bytes, size);
        bytes = joined.data();
        size = joined.size();
    }
    size_t start = 0;
    for (;;) {
        size_t length = 0, partial = 0;
        PromptCount count;
        size_t at = find_marked_prompt(marked_, bytes + start, size - start, &length, &count, &partial);
        if (at == std::string::npos) {
            size_t keep = partial == std::string::npos ? 0 : size - start - partial;
            output(bytes + start, size - start - keep);
            held_.assign(bytes + size - keep, keep);
            return;
        }
        output(bytes + start, at);
        prompt(count);
        start += at + length;
    }
}

void Router::console_output_ended()
{
    std::string held = std::move(held_);
    held_.clear();
    output(held.data(), held.size());
}

void Router::written(size_t size)
{
    input_at_ += size;
    written_ += size;
    if (input_at_ == input_.size()) {
        // Room made for a long line is given back once it is written.
        if (input_.capacity() > (1u << 20))
            std::string().swap(input_);
        input_.clear();
        input_at_ = 0;
    } else if (input_at_ > (1u << 20) && input_at_ > input_.size() / 2) {
        input_.erase(0, input_at_);
        input_at_ = 0;
    }
}

long long Router::tick()
{
    const long long now = sink_.now_ms();
    long long next = -1;
    auto sooner = [&next](long long wait) { next = next < 0 ? wait : std::min(next, wait); };
    // A console that has taken every byte written from the pipe and shows no prompt may be inside a subshell: lines
    // held back from it are written after a moment, and a turn whose owner has gone passes on.
    auto owner = clients_.find(owner_);
    const bool held = owner != clients_.end() && !owner->second.lines.empty();
    const bool left = owner != clients_.end() && owner->second.gone && !held && !left_;
    if ((held || left) && !idle_ && !input_pending()) {
        if (sink_.input_queued() > 0) {
            emptied_at_ = -1;
            sooner(5);
        } else if (emptied_at_ < 0) {
            emptied_at_ = now;
            feed();
            sooner(kSubshellWaitMs);
        } else if (now - emptied_at_ < kSubshellWaitMs) {
            sooner(kSubshellWaitMs - (now - emptied_at_));
        } else if (held) {
            release_held_ = true;
            feed();
        } else {
            left_ = true;
            left_by_ = owner->second.user + "\t" + std::to_string(owner->second.uid);
            hand_over_if_left();
        }
    }
    // A client that waits long for another's command is told why, once.
    for (unsigned long id : waiting_) {
        auto it = clients_.find(id);
        if (it == clients_.end() || it->second.lines.empty() || it->second.gone || it->second.told_waiting ||
            id == owner_ || owner_ == 0)
            continue;
        // Behind a client that went, nothing will change by waiting: that is said at once.
        const long long waited = now - it->second.waiting_since, tell_after = left_ ? 0 : kTellWaitingMs;
        if (waited < tell_after) {
            sooner(tell_after - waited);
            continue;
        }
        it->second.told_waiting = true;
        char ran[32];
        std::snprintf(ran, sizeof(ran), " (%.1f s)", static_cast<double>(now - turn_started_ms_) / 1000);
        std::string told = "waiting for the console: " + holder() + (left_ ? "" : ran);
        if (left_)
            told += "; attach a session (switch-console-cmd -i) to take it over and end it";
        sink_.to_client(id, kNotice, told.data(), told.size());
    }
    // The slice of a turn that others wait behind ends on the clock. (The owner may have changed above, and the one
    // that went been forgotten.)
    owner = clients_.find(owner_);
    if (owner != clients_.end() && !owner->second.lines.empty() && !holding() && others_waiting())
        sooner(std::max(0LL, slice_ms() - (now - turn_started_ms_)));
    return next;
}

void Router::input_closed()
{
    closed_ = true;
    input_.clear();
    input_at_ = 0;
}

size_t Router::queued(unsigned long id) const
{
    auto it = clients_.find(id);
    return it == clients_.end() ? 0 : it->second.queued;
}

} // namespace relay
