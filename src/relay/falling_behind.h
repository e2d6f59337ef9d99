// SPDX-License-Identifier: Apache-2.0
// What becomes of a frame for a client far behind: an answer for a program is whole or the client is dropped, while a
// session, a person's view of the console, keeps its connection and has output left out, and is told how much.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace relay {

enum class BehindStep {
    queue,                   // the frame goes to the client
    leave_out,               // the output is counted, not sent
    say_left_out_then_queue, // the client is told how much was left out, then the frame goes to it
    drop,                    // the client is disconnected
};

// session: an attached session; left_out: bytes of output left out for it since it was last told; output: the frame
// is the console's output; behind: bytes waiting for the client before this frame; size: the frame's bytes. A session
// past the bound has output left out until it is back within half of it, so that it sees whole stretches of output
// between gaps, and is told before anything else reaches it.
BehindStep behind_step(bool session, uint64_t left_out, bool output, size_t behind, size_t size, size_t max_behind);

// What the session is told where output was left out.
std::string left_out_notice(uint64_t bytes, size_t max_behind);

} // namespace relay
