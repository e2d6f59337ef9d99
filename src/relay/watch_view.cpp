// SPDX-License-Identifier: Apache-2.0
// What watchers and late-comers see: recent lines and the lines the console runs.
#include "watch_view.h"

#include <algorithm>
#include <cstring>

namespace relay {

namespace {

constexpr size_t kRecentBytes = 256u << 10;    // kept of recent output, whatever the number of lines
constexpr size_t kRecentLineBytes = 16u << 10; // of one recent line

// Lives at namespace scope because front_text() returns a reference, which must outlast the call.
const std::string kNoText;

} // namespace

void WatchView::remember(const char *bytes, size_t size)
{
    // With no lines to keep, the partial line isn't gathered either, so partial() stays empty.
    if (recent_lines_ == 0)
        return;
    std::string &partial = state_.recent_partial;
    while (size > 0) {
        const void *newline = std::memchr(bytes, '\n', size);
        size_t take = newline ? static_cast<size_t>(static_cast<const char *>(newline) - bytes) + 1 : size;
        // Bytes past the line limit are consumed but not stored: with 16380 held and 10 arriving,
        // 4 are appended. The inner min keeps the unsigned subtraction from wrapping.
        partial.append(bytes, std::min(take, kRecentLineBytes - std::min(kRecentLineBytes, partial.size())));
        bytes += take;
        size -= take;
        if (newline == nullptr)
            break;
        // A cut line lost its newline with its tail; without one it would run into the next in
        // recent().
        if (partial.back() != '\n')
            partial += '\n';
        state_.recent_bytes += partial.size();
        state_.recent.push_back(std::move(partial));
        // A moved-from string's content is unspecified, so it is emptied before reuse.
        partial.clear();
        while (state_.recent.size() > recent_lines_ || state_.recent_bytes > kRecentBytes) {
            state_.recent_bytes -= state_.recent.front().size();
            state_.recent.pop_front();
        }
    }
}

std::string WatchView::recent(size_t lines) const
{
    // Clamped so the start index can't wrap: 10 asked of 3 kept starts at 0.
    lines = std::min(lines, state_.recent.size());
    std::string earlier;
    for (size_t i = state_.recent.size() - lines; i < state_.recent.size(); ++i)
        earlier += state_.recent[i];
    return earlier;
}

const std::string &WatchView::front_text() const
{
    return state_.running.empty() ? kNoText : state_.running.front().text;
}

bool WatchView::show_front(long long now)
{
    if (state_.front_shown || state_.running.empty())
        return false;
    state_.front_shown = true;
    Running &running = state_.running.front();
    running.started_ms = now;
    // Joins whatever partial line the console left, such as a prompt; the newline after it
    // completes the line.
    remember(running.text.data(), running.text.size());
    remember("\n", 1);
    return true;
}

std::string WatchView::front_shown_to_watchers() const
{
    // The caller makes sure a line is running: front() of an empty deque is undefined.
    const Running &running = state_.running.front();
    return running.user + " " + std::to_string(running.uid) + "\n" + running.text;
}

void WatchView::pop_shown()
{
    // A line not yet shown stays queued, since the console hasn't begun it.
    if (!state_.running.empty() && state_.front_shown) {
        state_.running.pop_front();
        state_.front_shown = false;
    }
}

void WatchView::clear()
{
    // Most turns end with nothing left running; a deque's clear costs its nodes' walk even then.
    if (!state_.running.empty())
        state_.running.clear();
    // Left set, it would make show_front() refuse the next turn's first line.
    state_.front_shown = false;
}

} // namespace relay
