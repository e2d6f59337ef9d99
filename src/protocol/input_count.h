// SPDX-License-Identifier: Apache-2.0
// The count of bytes the relay has written to the console's input, on a memory page the two share, so that the
// console can say at each prompt exactly how many of them have been taken.
//
// The relay makes the sequence odd before each write(2) to the console's input and even again once the bytes it
// wrote are added to the total. The console reads the sequence, the total and its own unread bytes, then the
// sequence again: when both readings are the same even number, no write overlapped the count, and "of `written`
// bytes, `unread` are not taken yet" holds exactly.
#pragma once

#include <cstdint>

namespace relay {

// The environment variable naming the descriptor of the page, for the console; the page is a memfd of this size.
constexpr const char *kInputCountVariable = "SWITCH_CONSOLE_INPUT_COUNT_FD";
constexpr unsigned kInputCountSize = 4096;

struct InputCount {
    uint64_t sequence; // odd while a write is in flight
    uint64_t written;  // bytes written to the console's input, all told
};

inline void begin_write(InputCount *count)
{
    __atomic_add_fetch(&count->sequence, 1, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

inline void end_write(InputCount *count, uint64_t bytes)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_add_fetch(&count->written, bytes, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&count->sequence, 1, __ATOMIC_SEQ_CST);
}

inline uint64_t read_sequence(const InputCount *count)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint64_t sequence = __atomic_load_n(&count->sequence, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return sequence;
}

inline uint64_t read_written(const InputCount *count)
{
    return __atomic_load_n(&count->written, __ATOMIC_SEQ_CST);
}

// The console's reading: the total written and the bytes not taken yet (unread(), which the console measures) as one
// pair that holds, read between two readings of the sequence that must be the same even number. While a write is in
// flight, wait(tries) is asked whether to try again; once it says no, the last pair read is given.
template <class Unread, class Wait>
inline void read_count(const InputCount *count, Unread unread, Wait wait, uint64_t *written, long long *not_taken)
{
    for (unsigned tries = 0;; ++tries) {
        const uint64_t before = read_sequence(count);
        if (before % 2 == 1 && wait(tries))
            continue;
        *written = read_written(count);
        *not_taken = unread();
        if (read_sequence(count) == before || !wait(tries))
            return;
    }
}

// What the console's stream of standard input shows at a prompt: the bytes it has read from the descriptor since its
// own count of them was set (-1 while it keeps none), the bytes it holds read ahead, and whether it is reading bytes
// pushed back into it, which these do not describe.
struct StreamReading {
    long long read = -1;
    long long held = 0;
    bool pushed_back = false;
};

// The bytes taken from the console's input, found from its stream alone, with no call to the kernel: only while the
// stream holds bytes read ahead, so that the turn cannot end at this prompt, and from the base of the last prompt the
// kernel counted. -1 where the kernel must count. This holds while the input is read through the stream: a library
// that reads the descriptor itself while the stream holds bytes read ahead takes its lines out of order anyway, and
// the next prompt the kernel counts sets the total right.
inline long long taken_by_stream(const StreamReading &now, long long base)
{
    if (base < 0 || now.read < 0 || now.pushed_back || now.held <= 0)
        return -1;
    return base + now.read - now.held;
}

// At a prompt the kernel counted, with taken bytes taken all told: the base from which later readings of the stream
// give the bytes taken; -1 where the stream cannot give them.
inline long long stream_base(long long taken, const StreamReading &now)
{
    if (now.read < 0 || now.pushed_back)
        return -1;
    return taken - (now.read - now.held);
}

} // namespace relay
