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
#include <cstring>

namespace relay {

// The environment variable naming the descriptor of the page, for the console; the page is a memfd of this size.
constexpr const char *kInputCountVariable = "SWITCH_CONSOLE_INPUT_COUNT_FD";
constexpr unsigned kInputCountSize = 4096;

struct InputCount {
    uint64_t sequence; // odd while a write is in flight
    uint64_t written;  // bytes written to the console's input, all told
    // Which lines written may still begin (below), on a cache line of its own: the console changes it at every line,
    // the relay the two above at every write.
    alignas(64) uint64_t gate;
    uint64_t gated; // 1: the console decides by the gate
    // The pid of the relay that writes to the console's input now, set as it starts or finds the console (0 from a
    // relay that does not say): a write in flight is waited for while that relay lives, whoever the console's
    // parent is since.
    uint64_t writer;
};

inline void set_writer(InputCount *count, uint64_t pid)
{
    __atomic_store_n(&count->writer, pid, __ATOMIC_SEQ_CST);
}

inline uint64_t read_writer(const InputCount *count)
{
    return __atomic_load_n(&count->writer, __ATOMIC_SEQ_CST);
}

// A relay that finds the console again after the one before died between the two halves of a write ends the write,
// so that the console waits no longer: the bytes it wrote are not in the total, which no count can mend.
inline bool end_cut_write(InputCount *count)
{
    uint64_t sequence = __atomic_load_n(&count->sequence, __ATOMIC_SEQ_CST);
    if (sequence % 2 == 0)
        return false;
    __atomic_add_fetch(&count->sequence, 1, __ATOMIC_SEQ_CST);
    return true;
}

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

// Which of the lines written to the console may still begin, decided by one word on the page that the console and
// the relay change only by compare-and-swap, so that of a line's beginning and its withdrawal exactly one wins. The
// console claims each line as it hands its first byte to a reader of standard input (its own loop, or a subshell of
// the library's); the relay withdraws every line it has written that the console has not claimed, when a client's
// time runs out or a relay starts that did not write them. Positions count all the bytes written to the console.
//   2 * (start + 1)    the line starting at start has begun, and every line before it
//   2 * upto + 1       every line starting before upto that had not begun never will
// A console that decides so says it once on the page (gated = 1) before its first prompt; the relay writes lines
// ahead of their turn only to such a console.
inline bool is_withdrawn(uint64_t gate)
{
    return (gate & 1) != 0;
}
inline uint64_t gate_position(uint64_t gate)
{
    return gate >> 1;
}

// The console, about to hand on the first byte of the line that starts at start: true when the line begins, false
// when the relay has withdrawn it.
inline bool begin_line(uint64_t *gate, uint64_t start)
{
    uint64_t seen = __atomic_load_n(gate, __ATOMIC_SEQ_CST);
    for (;;) {
        if (is_withdrawn(seen) && start < gate_position(seen))
            return false;
        if (__atomic_compare_exchange_n(gate, &seen, (start + 1) << 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    }
}

// The relay withdraws every line starting before upto that has not begun. Returns the gate as it was: when it said
// a line had begun, the lines starting before its position had, and no later one; when it said lines were
// withdrawn, none had begun since.
inline uint64_t withdraw_lines(uint64_t *gate, uint64_t upto)
{
    uint64_t seen = __atomic_load_n(gate, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(gate, &seen, upto << 1 | 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return seen;
}

// Where the console's input stands in handing on the bytes it has read: at the first byte of a line, inside a line
// that began, or inside one withdrawn, which is dropped up to its newline.
struct Handing {
    uint64_t offset = 0; // of the next byte, in all the bytes written
    bool in_line = false;
    bool dropping = false;
};

// Of size bytes read and not yet handed on, what a reader asking for room bytes gets: the bytes of withdrawn lines
// are dropped first (*dropped), then at most the rest of one line is given (the return). A line is claimed as its
// first byte is given, never before, so that one read ahead is still the relay's to withdraw. Returns 0 with every
// byte dropped when the bytes read hold no line that may begin.
inline size_t hand_on(Handing *at, uint64_t *gate, const char *bytes, size_t size, size_t room, size_t *dropped)
{
    *dropped = 0;
    while (*dropped < size) {
        const char *from = bytes + *dropped;
        const size_t left = size - *dropped;
        if (!at->in_line && !at->dropping) {
            if (begin_line(gate, at->offset))
                at->in_line = true;
            else
                at->dropping = true;
        }
        const void *newline = std::memchr(from, '\n', left);
        const size_t rest =
            newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - from) + 1 : left;
        if (at->dropping) {
            *dropped += rest;
            at->offset += rest;
            at->dropping = newline == nullptr;
            continue;
        }
        const size_t given = rest < room ? rest : room;
        at->offset += given;
        at->in_line = !(newline != nullptr && given == rest);
        return given;
    }
    return 0;
}

} // namespace relay
