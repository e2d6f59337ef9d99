// SPDX-License-Identifier: Apache-2.0
// The reading of the console's output: where its marked prompts are, the count each carries behind the mark, and the
// end of what was read that may yet begin a prompt, held back until the next read says.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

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
};

extern const std::string kConsolePrompt;

// Where the first marked prompt in bytes starts, and its length with the count after the mark; npos when there is
// none. *partial is set to where a marked prompt may start that the bytes end in the middle of (npos if none).
size_t find_marked_prompt(const std::string &marked, const char *bytes, size_t size, size_t *length, PromptCount *count,
                          size_t *partial);

class PromptReader {
  public:
    explicit PromptReader(const std::string &mark) : marked_(kConsolePrompt + mark) {}

    // Cuts what the console printed into output and prompts, in order: to.output(bytes, size) and to.prompt(count).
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
    const std::string marked_; // the prompt followed by the mark
    ReaderState state_;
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
    size_t start = 0;
    for (;;) {
        size_t length = 0, partial = 0;
        PromptCount count;
        size_t at = find_marked_prompt(marked_, bytes + start, size - start, &length, &count, &partial);
        if (at == std::string::npos) {
            size_t keep = partial == std::string::npos ? 0 : size - start - partial;
            to.output(bytes + start, size - start - keep);
            state_.held.assign(bytes + size - keep, keep);
            return;
        }
        to.output(bytes + start, at);
        to.prompt(count);
        start += at + length;
    }
}

} // namespace relay
