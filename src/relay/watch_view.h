// SPDX-License-Identifier: Apache-2.0
// What watchers and late-comers see: the console's recent lines, replayed to a client that attaches or watches, and
// the turn's lines the console runs, the first shown as a terminal would show it once the console begins it.
#pragma once

#include <cstddef>
#include <string>

#include "state.h"

namespace relay {

class WatchView {
  public:
    // recent_lines: how many lines of the console's output are kept for clients that attach or watch later.
    explicit WatchView(size_t recent_lines) : recent_lines_(recent_lines) {}

    // Output as watchers saw it, whole lines kept; a line longer than is kept is cut.
    void remember(const char *bytes, size_t size);
    // The last lines kept, at most that many, as one text.
    std::string recent(size_t lines) const;
    // The line the console is on, since its last newline.
    const std::string &partial() const
    {
        return state_.recent_partial;
    }

    // A line of the turn's written to the console, ending at end of all the bytes written.
    void push(std::string text, const RouterClient &client, unsigned long long end)
    {
        Running &running = state_.running.emplace_back();
        running.text = std::move(text);
        running.user = client.user;
        running.uid = client.uid;
        running.end = end;
        running.who = client.who;
    }
    size_t running() const
    {
        return state_.running.size();
    }
    const Running *front() const
    {
        return state_.running.empty() ? nullptr : &state_.running.front();
    }
    // The front line's text, "" with none.
    const std::string &front_text() const;
    bool front_shown() const
    {
        return state_.front_shown;
    }
    // The console begins the front line, which is remembered as a terminal would have shown it. False when it is
    // shown already or there is none.
    bool show_front(long long now);
    // What watchers are sent of the front line: "<user> <uid>\n<command>".
    std::string front_shown_to_watchers() const;
    // The front line is done; the console reads the next one.
    void pop_shown();
    // The turn ended.
    void clear();
    // The lines after the one ending at end were withdrawn.
    void drop_after(unsigned long long end)
    {
        while (!state_.running.empty() && state_.running.back().end > end)
            state_.running.pop_back();
        if (state_.running.empty())
            state_.front_shown = false;
    }

    const ViewState &state() const
    {
        return state_;
    }
    void restore(ViewState state)
    {
        state_ = std::move(state);
    }

  private:
    const size_t recent_lines_;
    ViewState state_;
};

} // namespace relay
