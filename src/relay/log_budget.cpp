// SPDX-License-Identifier: Apache-2.0
// The log's budget for output, counted in whole units so that no rounding lets a byte through or holds one back.
#include "log_budget.h"

#include <algorithm>

namespace relay {

namespace {

// A byte costs this many units, so a rate of max_bytes units a millisecond comes to max_bytes
// bytes an hour without a fraction.
constexpr uint64_t kHourMs = 3600000;

} // namespace

LogBudget::LogBudget(uint64_t max_bytes)
    : rate_(max_bytes), burst_(max_bytes / 16 * kHourMs), resume_(max_bytes / 256 * kHourMs)
{
}

void LogBudget::fill(long long now_ms)
{
    if (state_.at_ms < 0) {
        state_.units = burst_;
    } else if (now_ms > state_.at_ms) {
        const uint64_t elapsed = static_cast<uint64_t>(now_ms - state_.at_ms);
        const uint64_t room = burst_ - std::min(burst_, state_.units);
        // The elapsed time is compared first, so the product never exceeds the room left; a rate
        // of 0 must be caught before the division.
        state_.units = rate_ == 0 || elapsed >= room / rate_ + 1 ? burst_ : state_.units + elapsed * rate_;
    }
    // A clock that steps back earns nothing and does not move the mark, or the same time would be
    // credited twice.
    state_.at_ms = std::max(state_.at_ms, now_ms);
}

size_t LogBudget::take(size_t size, long long now_ms)
{
    fill(now_ms);
    const uint64_t cost = static_cast<uint64_t>(size) * kHourMs;
    if (state_.cutting && state_.units >= resume_)
        state_.cutting = false;
    if (state_.cutting) {
        state_.units -= std::min(state_.units, cost);
        return 0;
    }
    if (cost <= state_.units) {
        state_.units -= cost;
        return size;
    }
    // Units for 10.5 bytes log 10; the half is dropped with the rest as cutting starts.
    const size_t kept = static_cast<size_t>(state_.units / kHourMs);
    state_.units = 0;
    state_.cutting = true;
    return kept;
}

bool LogBudget::resume(long long now_ms)
{
    if (!state_.cutting)
        return false;
    fill(now_ms);
    if (state_.units < resume_)
        return false;
    state_.cutting = false;
    return true;
}

long long LogBudget::resumes_at() const
{
    if (!state_.cutting)
        return -1;
    if (state_.units >= resume_ || rate_ == 0)
        return state_.at_ms;
    const uint64_t missing = resume_ - state_.units;
    // Rounded up, lest the caller wake too early: 10 units missing at 4 a millisecond take 3 ms,
    // not 2.
    return state_.at_ms + static_cast<long long>((missing + rate_ - 1) / rate_);
}

} // namespace relay
