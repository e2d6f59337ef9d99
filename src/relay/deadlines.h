// SPDX-License-Identifier: Apache-2.0
// When the relay's loop must next wake: each part that waits for a time names it here, and the loop sleeps until the
// earliest of them.
#pragma once

#include <climits>

namespace relay {

// Times on the monotonic clock, in milliseconds, against the now the loop read for its round.
class Deadlines {
  public:
    explicit Deadlines(long long now_ms) : now_(now_ms) {}

    // Wake at when_ms; one already past wakes at once.
    void at(long long when_ms)
    {
        if (!any_ || when_ms < earliest_)
            earliest_ = when_ms;
        any_ = true;
    }
    // Wake in ms milliseconds; a negative count is no deadline, as the router's tick says "not again".
    void in(long long ms)
    {
        if (ms >= 0)
            at(now_ + ms);
    }

    bool any() const
    {
        return any_;
    }
    long long earliest() const
    {
        return earliest_;
    }
    // The wait for poll(2): -1 without a deadline, 0 once the earliest has passed, never more than poll takes.
    int timeout() const
    {
        if (!any_)
            return -1;
        if (earliest_ <= now_)
            return 0;
        const long long left = earliest_ - now_;
        return left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }

  private:
    long long now_;
    bool any_ = false;
    long long earliest_ = 0;
};

} // namespace relay
