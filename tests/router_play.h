// SPDX-License-Identifier: Apache-2.0
// Test helpers: a router driven by a table of steps, with everything it decided recorded as text, and carried over
// to a new router at every step when asked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/input_count.h"
#include "protocol/protocol.h"
#include "relay/router.h"
#include "relay/state.h"

namespace router_play {

inline const std::string kMark = "m4rk";

// Set while a table is played with the router carried over at every step.
inline bool gCarried = false;

// What the router did, as text: each client's frames, the console's input, and the log.
struct Recorder : relay::Sink {
    std::map<unsigned long, std::string> frames;
    // The results each client was told of its lines, apart from its other frames: "[status]" a line.
    std::map<unsigned long, std::string> done;
    std::string last_done; // the last result's whole payload
    std::map<unsigned long, char> last;
    std::string log;
    size_t queued = 0;
    bool gates = false; // the console decides by the gate, here
    uint64_t gate = 0;
    int ready_count = 0;
    long long now = 0;

    // Output may come in pieces: output frames in a row are shown as one.
    void to_client(unsigned long id, char type, const char *bytes, size_t size) override
    {
        if (type == relay::kDone) {
            last_done.assign(bytes, size);
            done[id] += "[" + last_done.substr(0, last_done.find('\t')) + "]";
            return;
        }
        std::string &shown = frames[id];
        if (type == relay::kOutput && shown.size() >= 2 && last[id] == relay::kOutput)
            shown.insert(shown.size() - 1, bytes, size);
        else
            shown += std::string(1, type) + "[" + std::string(bytes, size) + "]";
        last[id] = type;
    }
    void to_log(const char *bytes, size_t size) override
    {
        log.append(bytes, size);
    }
    // What the counters were told: "<outcome>[ x<lines>]" a call, with "ran" and "waited" when given.
    std::string counted;
    void count_lines(relay::Outcome outcome, long long ran_ms, long long waited_ms, size_t lines) override
    {
        static const char *const kNames[] = {"ok",      "shell_failed", "timed_out",
                                             "not_run", "interrupted",  "console_ended"};
        counted += std::string(counted.empty() ? "" : " ") + kNames[static_cast<int>(outcome)];
        if (lines != 1)
            counted += " x" + std::to_string(lines);
        if (ran_ms >= 0)
            counted += " ran " + std::to_string(ran_ms);
        if (waited_ms >= 0)
            counted += " waited " + std::to_string(waited_ms);
    }
    void log_record(const char *kind, const std::string &text, const std::string &quoted, bool quote,
                    const std::string &after) override
    {
        log += "{" + std::string(kind) + " " + text + (quote ? "\"" + quoted + "\"" : quoted) + after + "}";
    }
    void ready() override
    {
        ++ready_count;
    }
    size_t input_queued() override
    {
        return queued;
    }
    long long now_ms() override
    {
        return now;
    }
    bool console_gates() override
    {
        return gates;
    }
    uint64_t withdraw_written(uint64_t upto) override
    {
        return relay::withdraw_lines(&gate, upto);
    }
    long long utc_ms() override
    {
        return 1800000000000 + now;
    }
    std::string now_utc() override
    {
        return "T" + std::to_string(now);
    }
};

struct Played {
    Recorder sink;
    std::unique_ptr<relay::Router> router = std::make_unique<relay::Router>(kMark, sink);
    std::string input; // all the router gave the console's input
    std::map<unsigned long, bool> known;

    // The router's state written out and read back into a new router, which goes on in its place: as a relay whose
    // program is replaced would. What is read back must write out the same again, so that nothing is dropped.
    void carry()
    {
        const std::string written = relay::write_router_state(router->state());
        relay::RouterState read;
        ASSERT_TRUE(relay::read_router_state(written, &read));
        ASSERT_EQ(relay::write_router_state(read), written);
        router = std::make_unique<relay::Router>(kMark, sink);
        router->restore(std::move(read));
    }

    void client(unsigned long id)
    {
        if (!known[id]) {
            router->add_client(id, static_cast<uid_t>(id));
            known[id] = true;
        }
    }
};

inline std::string marked(const std::string &count)
{
    return relay::kConsolePrompt + kMark + count + ";";
}

// Steps, one a string:
//   "C1 text"  client 1 sends the command text     "A1 n" / "W1 n"  client 1 attaches / watches, n lines replayed
//   "G1"       client 1's connection is gone       "X1"         client 1 asks to keep the console for all its lines
//   "J1"       client 1 asks for its lines one at a time; "E1" and to stop at a failure
//   "O text"   the console prints text (\n for newline)
//   "P l,u"    the console prompts with the mark: l lines read by its loop, u bytes unread, of all the relay wrote
//   "P l,u,n"  ... of n bytes written, as the console counted them
//   "F l,u"    as "P l,u", the shell having returned -1 for the line
//   "w"        the relay writes all that waits for the console's input; "w n" only n bytes of it
//   "q n"      n bytes written to the console are still in the pipe now
//   "t ms"     the clock reads ms                  "k"          the relay's timer goes off
//   "g"        the console decides by the gate     "b n"        the console begins the line starting at byte n
//   "B1"       client 1's lines not begun are withdrawn, which it is told as G[count]
//   "I"        the line the console runs is sent an interrupt   "Z"  the console's output ends
inline void play(Played &run, const std::vector<std::string> &steps)
{
    for (const std::string &step : steps) {
        if (gCarried)
            run.carry();
        std::string rest = step.size() > 2 ? step.substr(step.find(' ') + 1) : "";
        for (size_t at; (at = rest.find("\\n")) != std::string::npos;)
            rest.replace(at, 2, "\n");
        char what = step[0];
        if (what == 'I') {
            unsigned long owner = 0;
            if (const relay::Running *running = run.router->current(&owner))
                run.router->interrupted(running->end);
        } else if (what == 'Z') {
            run.router->console_ended();
        } else if (what == 'B') {
            const unsigned long id = std::stoul(step.substr(1));
            run.sink.frames[id] += "G[" + std::to_string(run.router->withdraw(id, "its timeout passed")) + "]";
            run.sink.last[id] = relay::kWithdrawn;
        } else if (what == 'g') {
            run.sink.gates = true;
        } else if (what == 'b') {
            relay::begin_line(&run.sink.gate, std::stoull(rest));
        } else if (what == 'C' || what == 'A' || what == 'W' || what == 'G' || what == 'X' || what == 'J' ||
                   what == 'E') {
            unsigned long id = std::stoul(step.substr(1));
            run.client(id);
            if (what == 'C')
                run.router->command(id, rest, 0);
            else if (what == 'A')
                run.router->attach(id, rest.empty() ? 0 : std::stoul(rest));
            else if (what == 'W')
                run.router->watch(id, rest.empty() ? 0 : std::stoul(rest));
            else if (what == 'X')
                run.router->exclusive(id);
            else if (what == 'J' || what == 'E')
                run.router->stepwise(id, what == 'E');
            else
                run.router->client_gone(id);
        } else if (what == 'O') {
            run.router->console_output(rest.data(), rest.size());
        } else if (what == 'P' || what == 'F') {
            if (std::count(rest.begin(), rest.end(), ',') == 1)
                rest += "," + std::to_string(run.input.size());
            if (what == 'F')
                rest += ",-1";
            const std::string prompt = marked(rest);
            run.router->console_output(prompt.data(), prompt.size());
        } else if (what == 'w') {
            if (run.router->input_pending()) {
                size_t size = run.router->input().size() - run.router->input_at();
                if (!rest.empty())
                    size = std::min<size_t>(size, std::stoul(rest));
                run.input += run.router->input().substr(run.router->input_at(), size);
                run.router->written(size);
            }
        } else if (what == 'q') {
            run.sink.queued = std::stoul(rest);
        } else if (what == 't') {
            run.sink.now = std::stoll(rest);
        } else if (what == 'k') {
            run.router->tick();
        }
    }
}

} // namespace router_play
