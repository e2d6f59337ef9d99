// SPDX-License-Identifier: Apache-2.0
// The relay's state written out as bytes and read back: each field in order, numbers as 64-bit little-endian words,
// texts as their length and bytes, so that any byte a client or the console sent passes whole.
#include "state.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace relay {

namespace {

// The first bytes of a state, and of a router's alone; a state of another layout is refused, not misread.
std::string state_magic(int layout)
{
    // The newline ends the number, so that no layout's first bytes begin another's: without it,
    // those of layout 1 would also match a layout 10.
    return "switch-console-relay state " + std::to_string(layout) + "\n";
}
const std::string kRouterMagic = "switch-console-router state 1\n";

// The layout decides which later fields are written; a caller that writes an older one sets it
// before the first field.
struct Writer {
    std::string bytes;
    int layout = kStateLayout;

    void number(uint64_t value)
    {
        // Built by shifts, so the bytes don't depend on the machine's own order: 258 gives 2, 1
        // and then six zeros.
        char word[8];
        for (int i = 0; i < 8; ++i)
            word[i] = static_cast<char>((value >> (8 * i)) & 0xff);
        bytes.append(word, 8);
    }
    void text(const std::string &value)
    {
        number(value.size());
        bytes += value;
    }
};

// Refers to the bytes without owning them, so they must outlive it. Once ok is false it stays so,
// and every later read gives 0 or an empty text without moving at; the callers can read all fields
// and check ok once at the end.
struct Reader {
    const std::string &bytes;
    size_t at = 0;
    int layout = kStateLayout;
    bool ok = true;

    uint64_t number()
    {
        // The subtraction cannot wrap, because at never passes the end of the bytes.
        if (!ok || bytes.size() - at < 8) {
            ok = false;
            return 0;
        }
        uint64_t value = 0;
        // Through unsigned char first: where char is signed, a byte of 0xff would otherwise widen
        // to all ones and spoil the higher bytes.
        for (int i = 0; i < 8; ++i)
            value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        at += 8;
        return value;
    }
    std::string text()
    {
        const uint64_t size = number();
        // The length is compared with what is left, not added to at: a damaged length near the top
        // of 64 bits would wrap the sum and pass.
        if (!ok || bytes.size() - at < size) {
            ok = false;
            return "";
        }
        std::string value = bytes.substr(at, size);
        at += size;
        return value;
    }
};

// Each field of a state goes through one function for both ways, so that writing and reading cannot disagree on
// the order: io(Writer&, const T&) writes, io(Reader&, T&) reads.
template <class T> void io(Writer &w, const T &value)
{
    static_assert(std::is_integral<T>::value || std::is_enum<T>::value, "a number");
    // Negative numbers pass as their two's complement: -1 is written as eight 0xff bytes and cast
    // back to -1 by the reader. An enum goes as its value, so the order of Mode's enumerators is
    // part of the layout.
    w.number(static_cast<uint64_t>(value));
}
template <class T> void io(Reader &r, T &value)
{
    static_assert(std::is_integral<T>::value || std::is_enum<T>::value, "a number");
    value = static_cast<T>(r.number());
}
void io(Writer &w, const std::string &value)
{
    w.text(value);
}
void io(Reader &r, std::string &value)
{
    value = r.text();
}

template <class T> void io(Writer &w, const std::deque<T> &list)
{
    w.number(list.size());
    // The io of a struct defined further down is still found, through the namespace of Writer,
    // when the template is instantiated.
    for (const T &item : list)
        io(w, item);
}
template <class T> void io(Reader &r, std::deque<T> &list)
{
    list.clear();
    // The count is not believed beforehand: each item takes at least eight bytes, so a damaged
    // count stops at the first item the bytes run out in, instead of making room for all of them.
    // The half-read item stays in the list, and read_with throws the whole away.
    for (uint64_t n = r.number(); r.ok && n > 0; --n)
        io(r, list.emplace_back());
}
template <class T> void io(Writer &w, const std::vector<T> &list)
{
    w.number(list.size());
    for (const T &item : list)
        io(w, item);
}
template <class T> void io(Reader &r, std::vector<T> &list)
{
    list.clear();
    for (uint64_t n = r.number(); r.ok && n > 0; --n)
        io(r, list.emplace_back());
}
template <class T> void io(Writer &w, const std::map<unsigned long, T> &map)
{
    w.number(map.size());
    // Keys go in ascending order, as the map keeps them, so equal maps give equal bytes.
    for (const auto &[key, item] : map) {
        w.number(key);
        io(w, item);
    }
}
template <class T> void io(Reader &r, std::map<unsigned long, T> &map)
{
    map.clear();
    for (uint64_t n = r.number(); r.ok && n > 0; --n) {
        const unsigned long key = static_cast<unsigned long>(r.number());
        io(r, map[key]);
    }
}

// A field that came with a later layout: read only from a state of that layout on; one from before is given the
// value that means what that relay did.
template <class T> struct Since {
    // Holds a reference to the field, so it is made and used within one call of each. When
    // writing, T is const; before drops that const so that it can be moved from when reading.
    int layout;
    T &field;
    std::remove_const_t<T> before;
};
template <class T, class Before> Since<T> since(int layout, T &field, Before before)
{
    // Braces refuse a narrowing conversion, so the value is given in a type that fits the field:
    // 0ULL for an unsigned long long, not a plain 0.
    return Since<T>{layout, field, std::move(before)};
}
template <class T> void io(Writer &w, const Since<T> &field)
{
    // Left out without a trace, as the reader of that layout expects: at layout 3, an Untaken has
    // its start but not its arrived_ms, which came with 6.
    if (w.layout >= field.layout)
        io(w, field.field);
}
template <class T> void io(Reader &r, Since<T> &field)
{
    // The value given need not be the struct's own initial one: a client read from layout 1 has
    // heard set to true, though a new Client begins with false.
    if (r.layout >= field.layout)
        io(r, field.field);
    else
        field.field = std::move(field.before);
}

// The fields of each part, named once for both ways.
#define RELAY_STATE_FIELDS(Type, ...)                                                                                  \
    void io(Writer &w, const Type &v)                                                                                  \
    {                                                                                                                  \
        auto each = [&w](const auto &...field) { (io(w, field), ...); };                                               \
        each(__VA_ARGS__);                                                                                             \
    }                                                                                                                  \
    void io(Reader &r, Type &v)                                                                                        \
    {                                                                                                                  \
        auto each = [&r](auto &&...field) { (io(r, field), ...); };                                                    \
        each(__VA_ARGS__);                                                                                             \
    }

// The order of the arguments is the order of the bytes, and nothing in the bytes names a field.
// Moving or dropping one, or adding one without since and a higher kStateLayout, would shift all
// that follows in states of existing layouts. Descriptors go as bare numbers, which mean something
// only in a process that still has them open.
RELAY_STATE_FIELDS(ReaderState, v.held)
RELAY_STATE_FIELDS(PendingLine, v.text, v.received_ms, v.arrived_ms)
RELAY_STATE_FIELDS(TurnClient, v.exclusive, v.told_waiting, v.last_turn_ms, v.waiting_since, v.lines, v.queued,
                   v.received, v.written, since(2, v.gone, false), since(2, v.stepwise, 0), since(2, v.stopped, false))
RELAY_STATE_FIELDS(TurnsState, v.clients, v.waiting, v.owner, v.started_ms, v.since, v.idle, v.left, v.left_by,
                   v.release_held, v.interrupting, since(2, v.gone_waiting, std::deque<unsigned long>()),
                   since(4, v.draining, false))
RELAY_STATE_FIELDS(Untaken, v.end, v.id, v.written_ms, v.written_utc, since(3, v.start, 0ULL),
                   since(6, v.arrived_ms, 0LL))
RELAY_STATE_FIELDS(InputState, v.bytes, v.at, v.enqueued, v.written, v.taken, v.lines_read, v.untaken, v.last_prompt_ms,
                   v.last_prompt_utc, v.recent_prompts, v.emptied_at, v.ran_status, since(3, v.begun_before, 0ULL),
                   since(3, v.withdrawn_from, 0ULL), since(3, v.withdrawn_to, 0ULL))
RELAY_STATE_FIELDS(Running, v.text, v.user, v.uid, v.end, v.who, v.started_ms)
RELAY_STATE_FIELDS(ViewState, v.running, v.front_shown, v.recent, v.recent_bytes, v.recent_partial)
RELAY_STATE_FIELDS(RouterClient, v.uid, v.user, v.who, v.mode, v.gone)
RELAY_STATE_FIELDS(RouterState, v.clients, v.started, v.closed, v.reader, v.turns, v.input, v.view)
RELAY_STATE_FIELDS(Client, v.fd, v.uid, v.user, v.since, v.in, v.out, v.out_at, v.behind, v.closing, v.dropping,
                   v.dropping_type, v.rights, since(2, v.heard, true))
RELAY_STATE_FIELDS(LeavingClient, v.fd, v.told, v.at, v.rounds_left)
RELAY_STATE_FIELDS(ClientsState, v.clients, v.next, v.leaving)
RELAY_STATE_FIELDS(LogBudgetState, v.units, v.at_ms, v.cutting)
RELAY_STATE_FIELDS(LogState, v.unwritten, v.partial, v.failing, v.lost, since(5, v.budget, LogBudgetState()),
                   since(5, v.cut, 0ULL), since(5, v.cut_total, 0ULL), since(5, v.cut_since_utc, 0LL),
                   since(5, v.span_who, std::string()), since(5, v.span_command, std::string()))
RELAY_STATE_FIELDS(ConsoleState, v.pid, v.in, v.out, v.page, v.pidfd, v.own_child, v.mark, since(4, v.control, -1))
RELAY_STATE_FIELDS(InterruptTold, v.result, v.command, v.user, v.uid, v.ms, v.why)
RELAY_STATE_FIELDS(PendingInterrupt, v.by, v.end, v.deadline_ms, v.told)
RELAY_STATE_FIELDS(RelayState, v.version, v.listener, v.lock, v.since_ms, v.reload_by, v.console, v.router, v.clients,
                   v.log, since(4, v.interrupts, std::vector<PendingInterrupt>()), since(6, v.metrics, -1))

#undef RELAY_STATE_FIELDS

template <class T> std::string write_with(const std::string &magic, const T &state, int layout = kStateLayout)
{
    Writer w;
    w.bytes = magic;
    w.layout = layout;
    io(w, state);
    // Moved explicitly, since a member of a local is not moved on return by itself and the whole
    // state would be copied.
    return std::move(w.bytes);
}

template <class T>
bool read_with(const std::string &magic, const std::string &bytes, T *state, int layout = kStateLayout)
{
    // Bytes shorter than the magic compare unequal, so past this point the reader starts within
    // the bytes, as its subtractions need.
    if (bytes.compare(0, magic.size(), magic) != 0)
        return false;
    Reader r{bytes, magic.size(), layout};
    // Read into a state of its own, so that on failure the caller's is left as it was.
    T read;
    io(r, read);
    // Bytes left over are refused as well as bytes missing: either means the fields were not those
    // of this layout.
    if (!r.ok || r.at != bytes.size())
        return false;
    *state = std::move(read);
    return true;
}

} // namespace

std::string write_state(const RelayState &state, int layout)
{
    return write_with(state_magic(layout), state, layout);
}

bool read_state(const std::string &bytes, RelayState *state)
{
    // The layout is found by its first bytes alone, and the fields are then read by that layout's
    // rules. One newer than kStateLayout, such as 7, matches none and is refused.
    for (int layout = kOldestStateLayout; layout <= kStateLayout; ++layout)
        if (bytes.compare(0, state_magic(layout).size(), state_magic(layout)) == 0)
            return read_with(state_magic(layout), bytes, state, layout);
    return false;
}

std::string write_router_state(const RouterState &state)
{
    // Its fields follow kStateLayout, the default of write_with and read_with; the number in its
    // magic is separate from that.
    return write_with(kRouterMagic, state);
}

bool read_router_state(const std::string &bytes, RouterState *state)
{
    return read_with(kRouterMagic, bytes, state);
}

} // namespace relay
