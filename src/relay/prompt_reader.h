// SPDX-License-Identifier: Apache-2.0
// The reading of the console's output: where its marked prompts are, the count each carries behind the mark, and the
// end of what was read that may yet begin a prompt, held back until the next read says.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "state.h"

namespace relay {

// What the console says after each prompt, behind the mark: the lines its loop has read, the bytes of its input not
// yet taken, and the bytes the relay had written to its input when it counted, so that the bytes taken are exactly
// written - unread; then what the shell returned for the line its loop ran last: its decimal value, "n" when the
// library has no shell to run it, "" before the first line.
struct PromptCount {
    long long lines = 0;
    long long unread = 0;
    long long written = 0;
    std::string status;
    // false when the console counted past the total written: the relay before died inside a write, whose bytes the
    // total lacks. The prompt is the console's all the same, and says nothing of what was taken.
    bool holds = true;
};

extern const std::string kConsolePrompt;

// Where the first marked prompt in bytes starts, and its length with the count after the mark; npos when there is
// none. *partial is set to where a marked prompt may start that the bytes end in the middle of (npos if none).
size_t find_marked_prompt(const std::string &marked, const char *bytes, size_t size, size_t *length, PromptCount *count,
                          size_t *partial);

class PromptReader {
  public:
    explicit PromptReader(const std::string &mark) : marked_(kConsolePrompt + mark) {}

    // Cuts what the console printed into output and prompts, in order: to.output(bytes, size) and to.prompt(count),
    // after to.held(bytes, size) with what will be held back at the end.
    template <class To> void read(const char *bytes, size_t size, To &to);
    // The output ended: what was held back is output after all.
    std::string take_held()
    {
        return std::exchange(state_.held, std::string());
    }

    const ReaderState &state() const
    {
        return state_;
    }
    void restore(ReaderState state)
    {
        state_ = std::move(state);
    }

  private:
    // Output of the given size from an offset, then a prompt with its count.
    struct Cut {
        size_t from, output;
        PromptCount count;
    };
    const std::string marked_; // the prompt followed by the mark
    ReaderState state_;
    std::vector<Cut> cuts_; // of the read under way, kept for its memory
};

template <class To> void PromptReader::read(const char *bytes, size_t size, To &to)
{
    std::string joined;
    if (!state_.held.empty()) {
        joined = std::move(state_.held);
        state_.held.clear();
        joined.append(bytes, size);
        bytes = joined.data();
        size = joined.size();
    }
    // Where the prompts are and what is held back at the end are found first, so that what will be held is said
    // (to.held) before any of these bytes goes anywhere: a relay that dies meanwhile leaves its successor either the
    // bytes held before, none of which went anywhere yet, or those held after.
    cuts_.clear();
    size_t start = 0, keep = 0;
    for (;;) {
        size_t length = 0, partial = 0;
        PromptCount count;
        size_t at = find_marked_prompt(marked_, bytes + start, size - start, &length, &count, &partial);
        if (at == std::string::npos) {
            keep = partial == std::string::npos ? 0 : size - start - partial;
            break;
        }
        cuts_.push_back(Cut{start, at, std::move(count)});
        start += at + length;
    }
    to.held(bytes + size - keep, keep);
    for (const Cut &cut : cuts_) {
        to.output(bytes + cut.from, cut.output);
        to.prompt(cut.count);
    }
    to.output(bytes + start, size - start - keep);
    state_.held.assign(bytes + size - keep, keep);
}

} // namespace relay
