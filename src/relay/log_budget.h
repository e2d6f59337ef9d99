// SPDX-License-Identifier: Apache-2.0
// How much of the console's output the log takes: a burst, then a steady rate, both shares of the log's bound, so
// that a console printing without end fills the bound no sooner than in an hour; decided on the clock it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state.h"

namespace relay {

// A bucket of bytes: it holds a sixteenth of the bound, fills at the bound an hour, and output it cannot pay for is
// not logged; once cutting, every byte printed still drains it, so that output goes on being cut while it comes
// faster than the rate, and is logged again once the bucket has a 256th of the bound (some 14 s of quiet).
class LogBudget {
  public:
    explicit LogBudget(uint64_t max_bytes = 0);

    // Of size bytes printed at now, how many from their start the log takes; the rest are not logged.
    size_t take(size_t size, long long now_ms);
    // At now with nothing printed: ends the cutting when the bucket has filled again; true when it did.
    bool resume(long long now_ms);
    bool cutting() const
    {
        return state_.cutting;
    }
    // When a console that prints no more would be logged again; -1 while not cutting.
    long long resumes_at() const;

    LogBudgetState state() const
    {
        return state_;
    }
    void restore(LogBudgetState state)
    {
        state_ = state;
    }

  private:
    void fill(long long now_ms);

    uint64_t rate_ = 0; // in units a millisecond: the bound, as a byte costs an hour's milliseconds of units
    uint64_t burst_ = 0;
    uint64_t resume_ = 0;
    LogBudgetState state_;
};

} // namespace relay
