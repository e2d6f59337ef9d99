// SPDX-License-Identifier: Apache-2.0
// Where the console's output is cut, which client owns the console's input, and who gets which bytes: the relay's
// decisions, without a system call, so that they can be tried by tables.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <sys/types.h>

namespace relay {

enum class Mode { command, attached, watcher };

// Where the router's decisions go; the loop around it moves the bytes.
struct Sink {
    virtual ~Sink() = default;
    virtual void to_client(unsigned long id, char type, const char *bytes, size_t size) = 0;
    // The console's output as it came, prompt text included and mark left out.
    virtual void to_log(const char *bytes, size_t size) = 0;
    // A record of the log's (see log.h): its kind, its text, then what it quotes (a command) and what follows. A
    // record of kind "relay" is an event, which the journal gets too.
    virtual void log_record(const char *kind, const std::string &text, const std::string &quoted = "",
                            bool quote = false, const std::string &after = "") = 0;
    // The console's first prompt: the switch is up.
    virtual void ready() = 0;
    // Bytes written to the console's input that nobody has read from the pipe yet, now.
    virtual size_t input_queued() = 0;
    // The monotonic clock in milliseconds, which decides fair turns and when a waiting client is told why; and the
    // time of day, as the clients are shown it.
    virtual long long now_ms() = 0;
    virtual std::string now_utc() = 0;
    // The time of day in milliseconds since 1970, UTC.
    virtual long long utc_ms() = 0;
};

// What the console says after each prompt, behind the mark: the lines its loop has read, the bytes of its input not
// yet taken, and the bytes the relay had written to its input when it counted, so that the bytes taken are exactly
// written - unread; then what the shell returned for the line its loop ran last: its decimal value, "n" when the
// library has no shell to run it, "" before the first line.
struct PromptCount {
    long long lines = 0;
    long long unread = 0;
    long long written = 0;
    std::string status;
};

// How long a turn runs before it is ended at a prompt where the console has taken all of its lines, when another
// client waits: a one-shot behind eight clients pipelining waits for at most eight such slices, well under what a
// person notices, and ending a turn costs about the console's wait for one write, a few hundredths of a slice.
constexpr long long kSliceMs = 2;
// ... when only clients that have had a turn already wait, as scripts pipelining do: they share the console in
// slices this long, so that the cost of ending turns stays a few thousandths of the console's time.
constexpr long long kSharedSliceMs = 20;
// At most how many of the owner's lines are written ahead of the last prompt: enough that a fast console never waits
// for the relay.
constexpr size_t kLinesAhead = 64;
// A client waiting this long for another's command is told who runs what.
constexpr long long kTellWaitingMs = 1000;
// While the relay holds a turn's lines back, a console that has taken every byte written and shows no prompt for
// this long may be in a subshell that waits for them: they are written after all.
constexpr long long kSubshellWaitMs = 20;

extern const std::string kConsolePrompt;

// One turn at a time: a client whose command is written to the console owns its input until the console is back at
// its prompt with every byte written for it taken, by the shell's loop or by a subshell of the library; the count
// the console gives at the prompt says so exactly. Other clients' commands wait, in the order they came; while one
// waits, a turn that has run for its slice is ended at the first such prompt, and the owner's further lines wait
// their next turn, round robin. A turn whose owner went before the console was back at its prompt passes to an
// attached session, which is told what it takes over.
class Router {
  public:
    // recent_lines: how many lines of the console's output are kept for clients that attach or watch later.
    Router(std::string mark, Sink &sink, size_t recent_lines = 200);

    void add_client(unsigned long id, uid_t uid, std::string user = "");
    // replay: how many of the recent lines to send first.
    void attach(unsigned long id, size_t replay = 0);
    void watch(unsigned long id, size_t replay = 0);
    // The command of the client's that the console runs now, if any, cut to a readable length.
    std::string running(unsigned long id) const;
    Mode mode(unsigned long id) const;
    // The client keeps the console for all of its lines, its turn never ended for another's.
    void exclusive(unsigned long id);
    bool is_exclusive(unsigned long id) const;
    // A row for the list of clients when the console is held by a client that has gone: user, uid, "gone", since
    // when it holds the console, what runs; empty otherwise.
    std::string gone_holder_row() const;
    // One command line, without its newline, and when it came (UTC, milliseconds since 1970).
    void command(unsigned long id, std::string text, long long received_ms);
    // The client's connection is gone; its lines already sent still run, and their output goes to the log.
    void client_gone(unsigned long id);

    void console_output(const char *bytes, size_t size);
    // The console's output ended: what was held back as a possible prompt is output after all.
    void console_output_ended();

    // The bytes for the console's input, from input_at() on; written(...) says how many went.
    const std::string &input() const
    {
        return input_;
    }
    size_t input_at() const
    {
        return input_at_;
    }
    bool input_pending() const
    {
        return input_at_ < input_.size();
    }
    void written(size_t size);
    // What the clock decides: clients waiting long are told why, and lines held back from a console that may be in a
    // subshell are written. Returns the milliseconds until it is wanted again, -1 for never.
    long long tick();
    // The console takes no more input: commands from now on are answered with a message.
    void input_closed();

    // Bytes of a client's commands that wait in the relay, its turn not come yet.
    size_t queued(unsigned long id) const;
    unsigned long owner() const
    {
        return owner_;
    }
    bool started() const
    {
        return started_;
    }

  private:
    struct Line {
        std::string text;
        long long received_ms = 0; // when it came, UTC
        long long arrived_ms = 0;
    };
    struct Client {
        uid_t uid = 0;
        std::string user;
        std::string who; // as the log names it: user(uid)#client
        Mode mode = Mode::command;
        bool gone = false;
        bool exclusive = false;
        bool told_waiting = false;
        long long last_turn_ms = -1;     // when its last turn ended; -1 before its first
        long long waiting_since = 0;     // when its first line not yet written came
        std::deque<Line> lines;          // not yet written to the console
        size_t queued = 0;               // their bytes
        unsigned long long received = 0; // lines, all told
        unsigned long long written = 0;  // of them, written to the console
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

    void write_line(unsigned long id, Client &client);
    void feed();
    bool holding() const;
    bool others_waiting() const;
    long long slice_ms() const;
    void wait(unsigned long id);
    void start_turn();
    void end_turn();
    void hand_over(unsigned long to);
    void hand_over_if_left();
    std::string holder() const;
    std::string who(unsigned long id) const;
    void ended_front();
    void forget_if_done(unsigned long id);
    void to_mode(Mode mode, char type, const char *bytes, size_t size);
    void output(const char *bytes, size_t size);
    void prompt(const PromptCount &count);
    void tell_results(unsigned long long before, const PromptCount &count);
    void show_running();
    void remember(const char *bytes, size_t size);
    void replay(unsigned long id, size_t lines);

    const std::string marked_; // the prompt followed by the mark
    Sink &sink_;
    std::map<unsigned long, Client> clients_;
    // Clients with lines queued, those that never had a turn first, then the one whose last turn ended longest ago.
    std::deque<unsigned long> waiting_;
    unsigned long owner_ = 0;
    bool started_ = false;
    bool closed_ = false;
    std::string held_; // the end of the output read so far, which may be the start of a marked prompt
    std::string input_;
    size_t input_at_ = 0;
    unsigned long long enqueued_ = 0; // bytes ever handed to the console's input, written or not
    unsigned long long written_ = 0;  // ... and written
    unsigned long long taken_ = 0;    // ... and taken, as of the last prompt
    long long lines_read_ = 0;        // by the console's loop, at the last prompt
    // The console is at its prompt with every byte of the turn's taken: the turn can end once nothing more comes.
    bool idle_ = true;
    long long turn_started_ms_ = 0;
    std::string turn_since_;
    bool left_ = false;         // the owner went while the console was not back at its prompt
    std::string left_by_;       // who that was, as the list of clients shows them
    bool release_held_ = false; // lines held back are written all the same, until the next prompt
    long long emptied_at_ = -1; // when the relay last saw every byte written taken from the pipe, no prompt since
    std::deque<long long> recent_prompts_; // when the last prompts came, as many as lines may be ahead
    // A line written to the console that it has not taken: where it ends in all the bytes written, whose it is, and
    // when it was written, so that its client is told its result once it has been taken.
    struct Untaken {
        unsigned long long end = 0;
        unsigned long id = 0;
        long long written_ms = 0;  // by the monotonic clock
        long long written_utc = 0; // ... and the time of day
    };
    std::deque<Untaken> untaken_;
    long long last_prompt_ms_ = 0, last_prompt_utc_ = 0;
    std::string ran_status_; // what the shell returned for the line the loop ran last, for the log
    // The turn's lines the loop has not finished, the first the one it runs or reads next; for watchers and for who
    // asks.
    std::deque<Running> turn_texts_;
    bool front_shown_ = false;
    const size_t recent_lines_;
    std::deque<std::string> recent_; // the console's last whole lines of output, as watchers saw them
    size_t recent_bytes_ = 0;
    std::string recent_partial_;
};

// Where the first marked prompt in bytes starts, and its length with the count after the mark; npos when there is
// none. *partial is set to where a marked prompt may start that the bytes end in the middle of (npos if none).
size_t find_marked_prompt(const std::string &marked, const char *bytes, size_t size, size_t *length, PromptCount *count,
                          size_t *partial);

} // namespace relay
