// SPDX-License-Identifier: Apache-2.0
// The console's input, as the relay accounts for it: bytes queued, written and taken, and whose line each is.
#include "console_input.h"

#include <algorithm>

#include "protocol/input_count.h"

#include "turns.h"

namespace relay {

void ConsoleInput::written(size_t size)
{
    state_.at += size;
    state_.written += size;
    if (state_.at == state_.bytes.size()) {
        // Room made for a long line is given back once it is written.
        if (state_.bytes.capacity() > (1u << 20))
            std::string().swap(state_.bytes);
        state_.bytes.clear();
        state_.at = 0;
    } else if (state_.at > (1u << 20) && state_.at > state_.bytes.size() / 2) {
        state_.bytes.erase(0, state_.at);
        state_.at = 0;
    }
}

void ConsoleInput::close()
{
    state_.bytes.clear();
    state_.at = 0;
}

void ConsoleInput::push(unsigned long id, std::string text, long long now, long long utc, long long arrived)
{
    state_.emptied_at = -1;
    const unsigned long long start = state_.enqueued;
    state_.enqueued += text.size() + 1;
    state_.untaken.push_back(Untaken{start, state_.enqueued, id, now, utc, arrived});
    // A long line is handed on, not copied, when nothing else waits for the console.
    if (state_.bytes.empty())
        state_.bytes = std::move(text);
    else
        state_.bytes += text;
    state_.bytes += '\n';
}

size_t ConsoleInput::ahead_limit(long long now)
{
    while (!state_.recent_prompts.empty() && now - state_.recent_prompts.front() >= kSliceMs)
        state_.recent_prompts.pop_front();
    return std::min(kLinesAhead, 1 + state_.recent_prompts.size());
}

size_t ConsoleInput::unbegun_of(unsigned long id) const
{
    size_t lines = 0;
    for (auto it = state_.untaken.rbegin(); it != state_.untaken.rend() && it->start >= state_.begun_before; ++it) {
        if (it->id != id)
            return 0;
        ++lines;
    }
    return lines;
}

std::vector<Untaken> ConsoleInput::withdrawn(uint64_t old)
{
    if (!is_withdrawn(old))
        state_.begun_before = std::max<unsigned long long>(state_.begun_before, gate_position(old));
    std::vector<Untaken> lines;
    while (!state_.untaken.empty() && state_.untaken.back().start >= state_.begun_before) {
        lines.push_back(state_.untaken.back());
        state_.untaken.pop_back();
    }
    if (lines.empty())
        return lines;
    const unsigned long long from = lines.back().start;
    // Withdrawn again before the console took up to the last withdrawal: the two are one.
    if (state_.withdrawn_to != from || state_.withdrawn_to <= state_.taken)
        state_.withdrawn_from = from;
    state_.withdrawn_to = state_.enqueued;
    // The console's count said it had taken up to the first of them, at a prompt where it waits for them still.
    if (state_.taken == state_.withdrawn_from)
        state_.taken = state_.withdrawn_to;
    return lines;
}

// Between two prompts the loop reads one line, the one that starts where the console had taken up to at the first;
// the shell may read more (a subshell), and those lines have no status of their own.
void ConsoleInput::prompt(const PromptCount &count, long long now, long long utc, std::vector<Finished> *finished)
{
    state_.recent_prompts.push_back(now);
    if (state_.recent_prompts.size() > kLinesAhead)
        state_.recent_prompts.pop_front();
    const unsigned long long before = state_.taken;
    if (count.holds && count.written >= count.unread) {
        unsigned long long taken = static_cast<unsigned long long>(count.written - count.unread);
        // Up to withdrawn lines, which the console drops as it reads on, it has taken them too.
        if (taken == state_.withdrawn_from && state_.withdrawn_to > taken)
            taken = state_.withdrawn_to;
        state_.taken = std::max<unsigned long long>(state_.taken, taken);
    }
    const bool loop_ran = count.lines > state_.lines_read;
    if (loop_ran)
        state_.ran_status = count.status;
    else
        state_.ran_status.clear();
    unsigned long long start = before;
    while (!state_.untaken.empty() && state_.untaken.front().end <= state_.taken) {
        const Untaken line = state_.untaken.front();
        state_.untaken.pop_front();
        const bool was_loops = start == before;
        start = line.end;
        // It began once it was written and the console was at its prompt; it ended now.
        const bool after_prompt = was_loops && state_.last_prompt_ms > line.written_ms;
        const long long began = after_prompt ? state_.last_prompt_ms : line.written_ms;
        const long long arrived = line.arrived_ms > 0 ? line.arrived_ms : line.written_ms;
        finished->push_back(Finished{line.id, loop_ran && was_loops,
                                     after_prompt ? state_.last_prompt_utc : line.written_utc, now - began,
                                     std::max(0LL, began - arrived), line.end});
    }
    state_.lines_read = count.lines;
    state_.last_prompt_ms = now;
    state_.last_prompt_utc = utc;
    state_.emptied_at = -1;
}

} // namespace relay
