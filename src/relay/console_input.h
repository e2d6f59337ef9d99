// SPDX-License-Identifier: Apache-2.0
// The console's input, as the relay accounts for it: the bytes queued for it, how many were written and how many the
// console has taken, and whose line each byte ends, so that each line's client is told its result once the console
// has taken it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "prompt_reader.h"
#include "state.h"

namespace relay {

// At most how many of the owner's lines are written ahead of the last prompt: enough that a fast console never waits
// for the relay.
constexpr size_t kLinesAhead = 256;

// A line the console has taken since the last prompt: whose, whether the shell's status at the prompt is its own,
// when the console began it and how long it ran.
struct Finished {
    unsigned long id = 0;
    bool has_status = false;
    long long began_utc = 0;
    long long ms = 0;
    long long waited_ms = 0;    // from when it came to the relay to when it began
    unsigned long long end = 0; // where it ends in all the bytes written to the console
};

class ConsoleInput {
  public:
    // The bytes for the console's input, from at() on; written(...) says how many went.
    const std::string &bytes() const
    {
        return state_.bytes;
    }
    size_t at() const
    {
        return state_.at;
    }
    bool pending() const
    {
        return state_.at < state_.bytes.size();
    }
    void written(size_t size);
    // The console takes no more input.
    void close();
    // Bytes written to the console all told, by this relay and those before it, all taken.
    void start_at(unsigned long long written)
    {
        state_.enqueued = state_.written = state_.taken = written;
    }

    // A line of client id's, without its newline, handed to the console's input.
    void push(unsigned long id, std::string text, long long now, long long utc, long long arrived = 0);
    unsigned long long enqueued() const
    {
        return state_.enqueued;
    }
    // Lines written that the console has not taken, as of the last prompt.
    size_t untaken() const
    {
        return state_.untaken.size();
    }
    // How many lines may be ahead of the last prompt now: about as many as the console answered in the last slice.
    size_t ahead_limit(long long now);

    // The gate was changed from old (input_count.h) to withdraw every line written that had not begun, up to all
    // handed to the console's input: those lines are let go, and their bytes count as taken once the console has
    // taken up to them. Returns the lines let go, newest first.
    std::vector<Untaken> withdrawn(uint64_t old);
    // The lines written that may not have begun, as the gate last said, when all are client id's: how many; 0 when
    // any is another's, whose lines a withdrawal would take too.
    size_t unbegun_of(unsigned long id) const;

    // A marked prompt came with its count: the lines taken since the last one, in order, into *finished.
    void prompt(const PromptCount &count, long long now, long long utc, std::vector<Finished> *finished);
    // Every byte handed to the console's input taken, as of the last prompt.
    bool all_taken() const
    {
        return state_.taken >= state_.enqueued;
    }
    // What the shell returned for the line the loop ran last, "" when the loop ran none since the prompt before.
    const std::string &ran_status() const
    {
        return state_.ran_status;
    }

    // When the relay saw every byte written taken from the pipe with no prompt since; -1 for not.
    long long emptied_at() const
    {
        return state_.emptied_at;
    }
    void set_emptied_at(long long at)
    {
        state_.emptied_at = at;
    }

    const InputState &state() const
    {
        return state_;
    }
    void restore(InputState state)
    {
        state_ = std::move(state);
    }

  private:
    InputState state_;
};

} // namespace relay
