// SPDX-License-Identifier: Apache-2.0
// The console as the relay's child: started with its input and output on pipes and its prompt mark, written to and
// read from without ever blocking the relay, and waited for at the end. A console started by a relay that died is
// found again from the descriptors the service manager kept, and watched through a pidfd.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "protocol/console_control.h"
#include "protocol/input_count.h"
#include "state.h"

namespace relay {

class Router;

// What a relay leaves on the count page for the one that finds the console again after it died: the page's first
// bytes are the console's, these come after them, where the console never looks.
struct RelayNotes {
    uint64_t whole;        // bytes written to the console's input up to the end of the last whole line
    uint64_t idle_at;      // the bytes written when the console was last at its prompt with all of them taken;
                           // kBusy from the first byte written after
    int64_t console_since; // when the console started, UTC, milliseconds since 1970
    char mark[64];         // the console's prompt mark, NUL-terminated
    uint64_t warm;         // 1: the console was started warm, the switch kept; 0 also from a relay before 0.8.0
    // What the relay has read of the console's output and holds back as the possible start of a prompt, so that
    // nothing the console printed is lost with a relay that dies holding it: the bytes in one of two slots, the one
    // the word names (slot << 32 | size), written whole before the word is; 0 also from a relay before 0.9.0.
    uint64_t held;
    char held_slots[2][256];
};
constexpr size_t kRelayNotesAt = 1024;
static_assert(kRelayNotesAt + sizeof(RelayNotes) <= kInputCountSize, "the notes fit on the page");
constexpr uint64_t kBusy = ~0ULL;

struct ConsoleChild {
    pid_t pid = -1;
    int in = -1;                 // the console's standard input, written by the relay
    int out = -1;                // its standard output, read by the relay
    int page = -1;               // the count page's descriptor, kept for a program that replaces the relay
    int pidfd = -1;              // the console's process, readable once it has ended
    bool own_child = true;       // started by this relay's program (or one it replaced), so its status can be had
    int control = -1;            // the event descriptor that asks it for a warm shutdown; -1 for none
    InputCount *count = nullptr; // the bytes written to its input, on the page the two share
    RelayNotes *notes = nullptr;
};

// How a console is started: with or without a warm-boot file for the library, and if with, warm or cold.
struct ConsoleStart {
    std::string warm_boot_file; // "" for none: the profile is the one pair
    bool warm = false;
};

// Keeps what the relay holds back of the console's output on the page, and gives it back to a relay that follows.
void keep_held(RelayNotes *notes, const char *bytes, size_t size);
std::string kept_held(const RelayNotes *notes);

// A fresh mark for this relay's life, from the kernel's random source.
std::string fresh_mark();

// A console starts as one from a relay started fresh, whatever this relay was handed or carried across replacements
// of its program: every signal unblocked, SIGPIPE at its default, and no descriptor but its input, its output, the
// relay's standard error, its page at 3 and its control at 4.
ConsoleChild start_console(const std::string &path, const std::string &mark, const ConsoleStart &how = ConsoleStart());
// Lets go of a console that has ended: its descriptors, its page, and the service manager's copies of them.
void release_console(ConsoleChild *console);

// The console can be asked for a warm shutdown: it has the event descriptor and said on the page that it knows it.
bool console_shuts_down_warm(const ConsoleChild &console);
// Asks it; the answer comes on the page (console_answer) before its next prompt, or as it exits.
void ask_warm_shutdown(const ConsoleChild &console);
// The console's answer to the last request, once it has given one.
bool console_answer(const ConsoleChild &console, Shutdown *outcome, long long *status, std::string *step);

// What of the console's process has been replaced on disk since it started: its program and the libraries it mapped
// that /proc shows "(deleted)", each as "program PATH" or "library PATH", joined by ", "; "" for none.
std::string replaced_on_disk(const ConsoleChild &console);

// The console as a carried state gives it, or as the service manager's store gives it after a relay died: its
// descriptors by name. *why says what is missing when it cannot be found again (the console had ended, say).
ConsoleChild console_from_state(const ConsoleState &state);
ConsoleState console_state(const ConsoleChild &console);
bool console_from_store(const std::map<std::string, int> &stored, ConsoleChild *console, std::string *why);
// Hands the console's descriptors (and the socket's) to the service manager to keep; takes them back.
void store_console(const ConsoleChild &console, int listener);
void unstore_console();

// What a relay that finds the console again after another died must do first, from the notes on the page.
enum class Found {
    idle,        // the console waits at its prompt with every byte written taken: serve at once
    busy,        // it may be inside a command: an empty line asks it for its prompt, which ends the turn exactly
    cut_in_line, // the relay died part-way through writing a line, which nobody can finish
};
Found found_console(uint64_t written, uint64_t whole, uint64_t idle_at, uint64_t sequence);

// Writes what the router has for the console's input, as far as the pipe takes it now. Closes the input (and tells
// the router) when the console no longer reads it.
void write_console(ConsoleChild &console, Router &router);
void close_console_input(ConsoleChild &console, Router &router);

// Bytes written to the console's input that it has not read from the pipe yet.
size_t console_queued(const ConsoleChild &console);

// Hands what the console printed to the router. Returns false at the end of its output.
bool read_console(const ConsoleChild &console, Router &router);

// Whether the console's process has a handler for signal_number now, as /proc says (SigCgt): a library may install
// its handler late, so it is read each time it is asked.
bool console_catches(const ConsoleChild &console, int signal_number);
// Sends the console signal_number, by its pidfd where it has one. Returns whether it was sent.
bool signal_console(const ConsoleChild &console, int signal_number);

// Ends the console at once, by its pidfd where it has one, so that no other process with its pid is signalled.
void kill_console(const ConsoleChild &console);

// Waits for the console and returns its wait status; -1 for a console not started by this relay's program, whose
// status is not known here.
int wait_console(const ConsoleChild &console);

} // namespace relay
