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
    // A line of the relay's own in the log, and what it quotes (a command).
    virtual void log_line(const std::string &line, const std::string &quoted = "") = 0;
    // The console's first prompt: the switch is up.
    virtual void ready() = 0;
    // Bytes written to the console's input that nobody has read yet, now.
    virtual size_t input_queued() = 0;
};

// What the console says after each prompt, behind the mark: the lines its loop has read, the bytes of its input not
// yet taken, and the monotonic clock once they were counted.
struct PromptCount {
    long long lines = 0;
    long long unread = 0;
    long long counted_ns = 0;
};

extern const std::string kConsolePrompt;

// One turn at a time: a client whose command is written to the console owns its input until the console is back at
// its prompt with every byte written taken, by the shell's loop or by a subshell of the library. Other clients'
// commands wait, in the order they came.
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
    // One command line, without its newline, and when it came.
    void command(unsigned long id, std::string text, const std::string &received);
    // The client's connection is gone; its lines already sent still run, and their output goes to the log.
    void client_gone(unsigned long id);

    void console_output(const char *bytes, size_t size);
    // The console's output ended: what was held back as a possible prompt is output after all.
    void console_output_ended();

    // The bytes for the console's input, from input_at() on; written(...) says how many went and when.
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
    void written(size_t size, long long started_ns);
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
        std::string received;
    };
    struct Client {
        uid_t uid = 0;
        std::string user;
        Mode mode = Mode::command;
        bool gone = false;
        std::deque<Line> lines;
        size_t queued = 0;
        unsigned long long received = 0; // lines, all told
    };

    void write_line(const Client &client, Line line);
    void start_turn();
    void end_turn();
    bool turn_over(const PromptCount &count);
    void forget_if_done(unsigned long id);
    void to_mode(Mode mode, char type, const char *bytes, size_t size);
    void output(const char *bytes, size_t size);
    void prompt(const PromptCount &count);
    void show_running();
    void remember(const char *bytes, size_t size);
    void replay(unsigned long id, size_t lines);

    const std::string marked_; // the prompt followed by the mark
    Sink &sink_;
    std::map<unsigned long, Client> clients_;
    std::deque<unsigned long> waiting_; // clients with lines queued, in the order their first line came
    unsigned long owner_ = 0;
    bool started_ = false;
    bool closed_ = false;
    std::string held_; // the end of the output read so far, which may be the start of a marked prompt
    std::string input_;
    size_t input_at_ = 0;
    long long last_write_started_ns_ = 0;
    long long lines_read_ = 0;      // by the console's loop, at the last prompt
    long long turn_lines_read_ = 0; // ... at the prompt where the turn began
    long long turn_lines_ = 0;      // lines written in this turn
    // The turn's lines the loop has not finished, the first the one it runs or reads next; held cut to a readable
    // length, for watchers and for who asks.
    std::deque<std::string> turn_texts_;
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
