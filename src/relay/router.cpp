// SPDX-License-Identifier: Apache-2.0
// Where the console's output is cut, which client owns the console's input, and who gets which bytes.
#include "router.h"

#include <cstring>
#include <utility>

#include "protocol/protocol.h"

namespace relay {

const std::string kConsolePrompt = "BCM.0> ";

namespace {

constexpr size_t kMaxDigits = 18;
constexpr size_t kShownCommand = 4096;         // of a command, shown to watchers and in the list of clients
constexpr size_t kRecentBytes = 256u << 10;    // kept of recent output, whatever the number of lines
constexpr size_t kRecentLineBytes = 16u << 10; // of one recent line

std::string shown(const std::string &text)
{
    if (text.size() <= kShownCommand)
        return text;
    return text.substr(0, kShownCommand) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Reads "<digits>,<digits>,<digits>;" from bytes. Returns its length, 0 when the bytes end before it does, or npos
// when they are not such a count.
size_t parse_count(const char *bytes, size_t size, PromptCount *count)
{
    long long *fields[3] = {&count->lines, &count->unread, &count->counted_ns};
    size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        const char end = field < 2 ? ',' : ';';
        long long value = 0;
        size_t digits = 0;
        for (;;) {
            if (at == size)
                return 0;
            char c = bytes[at++];
            if (c >= '0' && c <= '9' && digits < kMaxDigits) {
                value = value * 10 + (c - '0');
                ++digits;
            } else if (c == end && digits > 0) {
                break;
            } else {
                return std::string::npos;
            }
        }
        *fields[field] = value;
    }
    return at;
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
    clients_[id].uid = uid;
    clients_[id].user = user.empty() ? std::to_string(uid) : std::move(user);
}

std::string Router::running(unsigned long id) const
{
    return owner_ == id && !turn_texts_.empty() ? turn_texts_.front() : "";
}

Mode Router::mode(unsigned long id) const
{
    auto it = clients_.find(id);
    return it == clients_.end() ? Mode::command : it->second.mode;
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
    sink_.log_line("relay: uid=" + std::to_string(client.uid) + " attached a session");
    replay(id, lines);
    // A session attached once the switch is up is shown the prompt at once; before, the first one comes.
    if (started_ && owner_ != id)
        sink_.to_client(id, kPrompt, kConsolePrompt.data(), kConsolePrompt.size());
}

void Router::watch(unsigned long id, size_t lines)
{
    Client &client = clients_.at(id);
    client.mode = Mode::watcher;
    sink_.log_line("relay: uid=" + std::to_string(client.uid) + " watches");
    replay(id, lines);
    // After earlier lines, the line the console is on (its prompt, say), so that what comes next reads on from it.
    if (lines > 0 && !recent_partial_.empty())
        sink_.to_client(id, kOutput, recent_partial_.data(), recent_partial_.size());
}

void Router::command(unsigned long id, std::string text, const std::string &received)
{
    Client &client = clients_.at(id);
    if (closed_) {
        static const std::string kClosed = "switch-console-relay: the console takes no more input";
        sink_.to_client(id, kMessage, kClosed.data(), kClosed.size());
        return;
    }
    ++client.received;
    Line line{std::move(text), received};
    // The owner's lines go to the console as they come: a subshell it started may be waiting for them.
    if (owner_ == id) {
        write_line(client, std::move(line));
        return;
    }
    if (client.lines.empty())
        waiting_.push_back(id);
    client.queued += line.text.size() + 1;
    client.lines.push_back(std::move(line));
    start_turn();
}

void Router::client_gone(unsigned long id)
{
    auto it = clients_.find(id);
    if (it == clients_.end())
        return;
    it->second.gone = true;
    if (it->second.mode != Mode::command)
        sink_.log_line("relay: uid=" + std::to_string(it->second.uid) + " detached");
    forget_if_done(id);
}

void Router::forget_if_done(unsigned long id)
{
    auto it = clients_.find(id);
    if (it != clients_.end() && it->second.gone && it->second.lines.empty() && owner_ != id)
        clients_.erase(it);
}

void Router::write_line(const Client &client, Line line)
{
    sink_.log_line("[" + line.received + " uid=" + std::to_string(client.uid) + "] ", line.text);
    turn_texts_.push_back(shown(line.text));
    // A line that comes while the console waits at its prompt is the one it reads next.
    if (turn_texts_.size() == 1 && started_)
        show_running();
    // A long line is handed on, not copied, when nothing else waits for the console.
    if (input_.empty())
        input_ = std::move(line.text);
    else
        input_ += line.text;
    input_ += '\n';
    ++turn_lines_;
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
        turn_lines_read_ = lines_read_;
        turn_lines_ = 0;
        turn_texts_.clear();
        front_shown_ = false;
        Client &client = it->second;
        for (Line &line : client.lines)
            write_line(client, std::move(line));
        client.lines.clear();
        client.queued = 0;
        return;
    }
}

void Router::end_turn()
{
    unsigned long id = owner_;
    owner_ = 0;
    turn_texts_.clear();
    front_shown_ = false;
    auto it = clients_.find(id);
    if (it != clients_.end() && !it->second.gone) {
        const std::string lines = std::to_string(it->second.received);
        sink_.to_client(id, kTaken, lines.data(), lines.size());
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
    const Client &client = clients_.at(owner_);
    const std::string who = client.user + " " + std::to_string(client.uid) + "\n" + turn_texts_.front();
    to_mode(Mode::watcher, kShown, who.data(), who.size());
    const std::string line = turn_texts_.front() + "\n";
    remember(line.data(), line.size());
}

void Router::prompt(const PromptCount &count)
{
    lines_read_ = count.lines;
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
    if (count.unread == 0 && !input_pending() && turn_over(count)) {
        end_turn();
        return;
    }
    // The line that ran is done; the console reads the next one.
    if (!turn_texts_.empty() && front_shown_) {
        turn_texts_.pop_front();
        front_shown_ = false;
    }
    show_running();
}

// At a prompt where the console had nothing of its input left to take: when its loop read every line of the turn
// itself, they were all taken before the count. When a subshell of the library took some, a line written just as the
// console counted may still be on its way to the loop, whose prompt then ends the turn instead: so it is while
// something written is still unread, or when the last write began after the count. What this cannot tell apart is a
// write that began before the count and reached the pipe after it, and that the loop had already read when the
// prompt came: a window of one write(2), in a turn whose lines the loop did not all read itself.
bool Router::turn_over(const PromptCount &count)
{
    if (count.lines - turn_lines_read_ >= turn_lines_)
        return true;
    return sink_.input_queued() == 0 && last_write_started_ns_ <= count.counted_ns;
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

void Router::written(size_t size, long long started_ns)
{
    input_at_ += size;
    last_write_started_ns_ = started_ns;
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
