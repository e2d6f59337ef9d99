// SPDX-License-Identifier: Apache-2.0
// What becomes of a frame for a client far behind, decided without the client.
#include "falling_behind.h"

namespace relay {

BehindStep behind_step(bool session, uint64_t left_out, bool output, size_t behind, size_t size, size_t max_behind)
{
    const bool past = behind + size > max_behind;
    if (!session)
        return past ? BehindStep::drop : BehindStep::queue;
    if (left_out > 0)
        return output && behind > max_behind / 2 ? BehindStep::leave_out : BehindStep::say_left_out_then_queue;
    return output && past ? BehindStep::leave_out : BehindStep::queue;
}

std::string left_out_notice(uint64_t bytes, size_t max_behind)
{
    return std::to_string(bytes) + " bytes of output left out here: this session fell more than " +
           std::to_string(max_behind) +
           " bytes behind the console (the terminal or the connection is slower than it "
           "prints); the relay's log has what its bound allows";
}

} // namespace relay
