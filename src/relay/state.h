// SPDX-License-Identifier: Apache-2.0
// Everything the relay would need to go on serving after its program is replaced, in one place: each unit's state as
// plain data, and the whole written out as bytes and read back.
//
// What is carried, unit by unit:
//   ReaderState   the end of the console's output read so far that may begin a marked prompt (prompt_reader.h)
//   TurnsState    the waiting line, the turn, its owner and its slice, each client's lines not yet written (turns.h)
//   InputState    the bytes for the console's input, the counts written and taken, whose line each byte ends
//                 (console_input.h)
//   ViewState     the recent lines and the turn's lines the console runs, as watchers see them (watch_view.h)
//   RouterState   the above, with each client's name, mode and whether it has gone (router.h)
//   ClientsState  each connection: its socket, the bytes of a frame half read, the frames waiting to be sent, and
//                 the connections being closed once they have read why (clients.h)
//   LogState      what the log has not written yet, and the line of output it is in (log.h)
//   ConsoleState  the console's pid, pipes, count page and mark (console_child.h)
//   RelayState    all of these, with the socket and its lock, who asked for the replacement, and the interrupts
//                 sent that wait for their verdict (interrupts.h)
// A clock read is carried as it is: the monotonic clock goes on across a program's replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace relay {

enum class Mode { command, attached, watcher };

struct ReaderState {
    std::string held;
};

// A command line of a client's that waits for the console.
struct PendingLine {
    std::string text;
    long long received_ms = 0; // when it came, UTC
    long long arrived_ms = 0;  // ... by the monotonic clock
};

struct TurnClient {
    bool exclusive = false;
    bool told_waiting = false;
    long long last_turn_ms = -1;     // when its last turn ended; -1 before its first
    long long waiting_since = 0;     // when its first line not yet written came
    std::deque<PendingLine> lines;   // not yet written to the console
    size_t queued = 0;               // their bytes
    unsigned long long received = 0; // lines, all told
    unsigned long long written = 0;  // of them, written to the console
    bool gone = false;               // its connection has gone: its lines wait behind connected clients
    int stepwise = 0;                // kOneAtATime, kStopOnFailure: as the client asked
    bool stopped = false;            // a line failed under kStopOnFailure: no later line of its runs
};
constexpr int kOneAtATime = 1;
constexpr int kStopOnFailure = 2;

struct TurnsState {
    std::map<unsigned long, TurnClient> clients;
    // Clients with lines queued, those that never had a turn first, then the one whose last turn ended longest ago.
    std::deque<unsigned long> waiting;
    // Clients that went with lines still to run, in the order they were passed over: nobody waits for their answers,
    // so they have the console only when no connected client waits.
    std::deque<unsigned long> gone_waiting;
    unsigned long owner = 0;
    long long started_ms = 0;
    std::string since; // when the turn began, as the list of clients shows it
    // The console is at its prompt with every byte of the turn's taken: the turn can end once nothing more comes.
    bool idle = true;
    bool left = false;         // the owner went while the console was not back at its prompt
    std::string left_by;       // who that was, as the list of clients shows them: user, tab, uid
    bool release_held = false; // lines held back are written all the same, until the next prompt
    bool interrupting = false; // the running command was sent SIGINT: nothing more is written until the next prompt
    bool draining = false;     // a restart of the console waits: the turn ends at its next prompt, no other begins
};

// A line written to the console that it has not taken: where it ends in all the bytes written, whose it is, and when
// it was written, so that its client is told its result once it has been taken.
struct Untaken {
    unsigned long long start = 0; // 0 from a relay that did not say: taken for begun, never withdrawn
    unsigned long long end = 0;
    unsigned long id = 0;
    long long written_ms = 0;  // by the monotonic clock
    long long written_utc = 0; // ... and the time of day
    long long arrived_ms = 0;  // when it came to the relay, by the monotonic clock; 0 from a relay that did not say
};

struct InputState {
    std::string bytes; // for the console's input, from at on
    size_t at = 0;
    unsigned long long enqueued = 0; // bytes ever handed to the console's input, written or not
    unsigned long long written = 0;  // ... and written
    unsigned long long taken = 0;    // ... and taken, as of the last prompt
    long long lines_read = 0;        // by the console's loop, at the last prompt
    std::deque<Untaken> untaken;
    long long last_prompt_ms = 0, last_prompt_utc = 0;
    std::deque<long long> recent_prompts; // when the last prompts came, as many as lines may be ahead
    long long emptied_at = -1; // when the relay last saw every byte written taken from the pipe, no prompt since
    std::string ran_status;    // what the shell returned for the line the loop ran last
    // Lines withdrawn after they were written (input_count.h): every line starting before begun_before has begun, as
    // the gate last said; the bytes from withdrawn_from up to withdrawn_to are withdrawn lines the console drops
    // unread, which count as taken once it has taken up to them.
    unsigned long long begun_before = 0;
    unsigned long long withdrawn_from = 0, withdrawn_to = 0;
};

// A line of the turn's written to the console that its loop has not finished.
struct Running {
    std::string text; // cut to a readable length
    std::string user;
    uid_t uid = 0;
    unsigned long long end = 0; // where it ends in all the bytes written to the console
    std::string who;            // as the log names its client
    long long started_ms = -1;  // when the console's loop began it, once it has
};

struct ViewState {
    // The turn's lines the loop has not finished, the first the one it runs or reads next.
    std::deque<Running> running;
    bool front_shown = false;
    std::deque<std::string> recent; // the console's last whole lines of output, as watchers saw them
    size_t recent_bytes = 0;
    std::string recent_partial;
};

struct RouterClient {
    uid_t uid = 0;
    std::string user;
    std::string who; // as the log names it: user(uid)#client
    Mode mode = Mode::command;
    bool gone = false;
};

struct RouterState {
    std::map<unsigned long, RouterClient> clients;
    bool started = false;
    bool closed = false;
    ReaderState reader;
    TurnsState turns;
    InputState input;
    ViewState view;
};

// A connected client, as the relay's loop serves it.
struct Client {
    int fd = -1;
    uid_t uid = 0;
    std::string user;
    std::string since;
    std::string in; // received bytes that make no whole frame yet
    // Frames not yet sent, in chunks, the first sent from out_at on; a chunk is let go once sent, so that a client
    // far behind costs no more than what it is behind by.
    std::deque<std::string> out;
    size_t out_at = 0;
    size_t behind = 0;    // bytes of out not yet sent
    bool closing = false; // closed once what it has pending is sent
    std::string dropping; // why the client is to be disconnected, once the router is done with this round
    char dropping_type = 0;
    int rights = 0;     // kMayRun, kMayInterruptOthers; none: it may watch and list only
    bool heard = false; // it has sent a whole frame: short of descriptors, those that have not are closed first
};
constexpr int kMayRun = 1;
constexpr int kMayInterruptOthers = 2;

// A connection being closed once it has taken the relay's last word, for a moment at most.
struct LeavingClient {
    int fd = -1;
    std::string told;
    size_t at = 0;
    int rounds_left = 0; // of the poll loop's timer, a second each
};

struct ClientsState {
    std::map<unsigned long, Client> clients;
    unsigned long next = 1;
    std::vector<LeavingClient> leaving;
};

// The bucket that pays for logging output (log_budget.h), in units of an hour's milliseconds a byte.
struct LogBudgetState {
    uint64_t units = 0;
    long long at_ms = -1; // counted up to this time on the monotonic clock; -1 before any output, a full bucket
    bool cutting = false;
};

struct LogState {
    std::string unwritten; // records and output the log file has not taken yet
    std::string partial;   // output since its last newline, not yet written
    bool failing = false;
    unsigned long long lost = 0;
    LogBudgetState budget;
    unsigned long long cut = 0;       // bytes of output not logged and not yet told in a record
    unsigned long long cut_total = 0; // since the cutting began
    long long cut_since_utc = 0;      // when it began, in UTC milliseconds
    std::string span_who;             // whose command the output now comes from, "" between commands
    std::string span_command;
};

struct ConsoleState {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int page = -1;  // the count page's descriptor
    int pidfd = -1; // the console's process
    bool own_child = true;
    std::string mark;
    int control = -1; // the event descriptor that asks it for a warm shutdown
};

// What the one who asked for an interrupt is told: "<result>\t<command>\t<user>\t<uid>\t<ms>\t<why>".
struct InterruptTold {
    std::string result; // interrupted, still-running, nothing-running, refused
    std::string command, user;
    uid_t uid = 0;
    long long ms = 0; // how long the command had run when it was signalled
    std::string why;
    std::string payload() const;
};

// An interrupt sent, waiting to tell the one who asked whether its command ended.
struct PendingInterrupt {
    unsigned long by = 0;
    unsigned long long end = 0; // where the command ends in the console's input: the same command while it runs
    long long deadline_ms = 0;  // by the monotonic clock
    InterruptTold told;
};

// The relay's whole state between two rounds of its loop.
struct RelayState {
    std::string version; // of the program that wrote it
    int listener = -1;
    int lock = -1;               // held while the socket is served
    long long since_ms = 0;      // when the first of the relays that carried this state started, UTC
    unsigned long reload_by = 0; // the connection of the client that asked for the replacement, told how it went
    ConsoleState console;
    RouterState router;
    ClientsState clients;
    LogState log;
    std::vector<PendingInterrupt> interrupts;
    int metrics = -1; // the counters' page (metrics.h)
};

// The layout of the state this program writes, and the oldest it reads; a program that cannot read a relay's state
// is not executed in its place. 2: whether a client has sent a whole frame; the lines of clients that went wait
// behind connected clients. 4: the console's event descriptor and kind of start, a restart that waits, and the
// interrupts waiting for their verdict. 5: what the log leaves out. 6: the counters' page, when each line came.
constexpr int kStateLayout = 6;
constexpr int kOldestStateLayout = 1;

// The state as bytes, and back; reading fails (false) on bytes that are not such a state of a layout this program
// reads, whole.
// A layout before this program's is written only for the tests of reading one.
std::string write_state(const RelayState &state, int layout = kStateLayout);
bool read_state(const std::string &bytes, RelayState *state);
// One unit's state, for the tests of each.
std::string write_router_state(const RouterState &state);
bool read_router_state(const std::string &bytes, RouterState *state);

} // namespace relay
