// SPDX-License-Identifier: Apache-2.0
// The client's side of the relay's socket: the settings every mode shares, connecting, sending and reading frames,
// and the exit statuses with the words that go with them.
#pragma once

#include <chrono>
#include <string>

#include "protocol/protocol.h"

namespace cmd {

// Exit statuses besides 0.
constexpr int kUsage = 1;       // a usage error, or the output could not be written
constexpr int kNoRelay = 2;     // no relay at the socket, or it refused this client
constexpr int kCutShort = 3;    // the relay ended the connection before the output was complete
constexpr int kShellFailed = 4; // the shell reported a failure for a line
constexpr int kTimedOut = 124;  // no prompt within the timeout, as timeout(1) says it

struct Settings {
    std::string socket = "/run/switch-console/shell.sock";
    double timeout = 30;               // seconds; 0 waits for ever
    long replay = -1;                  // lines of earlier output to show first; -1: the mode's default
    bool show_users = false;           // a watcher shows who sent each command
    bool exclusive = false;            // a script keeps the console for all its lines
    bool stop_on_error = false;        // a script stops at the first line the shell reports a failure for
    bool json = false;                 // results as JSON Lines
    bool interrupt_on_timeout = false; // a line whose timeout runs out while it runs is interrupted
};

// The relay cannot be reached, refused this client or ended the connection: the exit status, the result's name in
// --json output ("no-relay", "refused", "console-exited") and the line for standard error. Thrown by what talks
// to the relay; main says it and exits, a script records it for its line.
struct Ended {
    int status;
    std::string kind;
    std::string line;
};

// What a connection that the relay ended without a word is said to have done: the relay went, or died.
extern const char kClosedByRelay[];

// Ends with a line on standard error: the relay's own words as they are, the client's own after its name.
[[noreturn]] void say_and_exit(int status, const std::string &line);
[[noreturn]] void fail(int status, const std::string &line);

void write_all(int fd, const char *bytes, size_t size);

// A connection to the relay and the frames read from it.
struct Connection {
    int fd = -1;
    relay::FrameReader reader;
    // The protocol the relay speaks, from its first frame: -1 before any came, 0 for an older relay that sends none.
    int protocol = -1;
};

// Whether the service whose socket this is, is on its way back under systemd: being stopped or started, or with a
// start queued (a restart, or one after a failure). False for any other socket.
bool service_coming_back(const Settings &settings);
// Connects, waiting while the service is on its way back, until the deadline when the settings give a timeout.
Connection connect_waiting(const Settings &settings, std::chrono::steady_clock::time_point deadline);
Connection connect_relay(const Settings &settings);

// The next whole frame the reader holds, the relay's word of its protocol taken in passing.
bool take_frame(Connection &connection, char *type, std::string *payload);
// Reads one frame within the given milliseconds (-1: no limit). Returns false on timeout.
bool next_frame(Connection &connection, char *type, std::string *payload, int timeout_ms);
// Takes what the socket holds now into the reader, without waiting; ends the client when the relay has gone.
void take_available(Connection &connection);

void send_frame(Connection &connection, char type, const std::string &payload);
// Frames already made, sent as one.
void send_bytes(Connection &connection, const std::string &frames);

// The protocol the relay speaks, waiting at most timeout_ms for its first frame, which nothing else is taken with:
// -1 when it did not come in time.
int await_protocol(Connection &connection, int timeout_ms);

// The relay's last word to this client, a refusal or why it ended the connection, thrown as Ended.
[[noreturn]] void relay_ended(char type, const std::string &payload);

// Milliseconds from now to the deadline; 0 once it has passed.
int ms_until(std::chrono::steady_clock::time_point deadline);
// The timeout in milliseconds; -1 for none.
int timeout_ms(const Settings &settings);
std::string seconds(double value);

// Counts the answers an attached session's lines have had, from one frame of the relay: each prompt after the
// first, which is shown on attaching, answers a line; the relay's word that the console took the client's lines
// answers all of them, those a subshell took without a prompt of their own too.
void count_answer(char type, const std::string &payload, bool *first_prompt, size_t *answered);

// A line of the relay's for the user, on standard error: why a command waits, or a turn taken over.
void say_notice(const std::string &text);
// What the relay said, for a line of the client's own: an older relay names itself first, where the client's name
// goes.
std::string relay_words(const std::string &payload);
// "<version>\t<relay since>\t<console pid>\t<console since>[\t...]": the console's pid and start, which tell whether
// the switch was brought up again since another identity was given.
std::string console_of(const std::string &identity);

// Earlier output, marked as such, before what comes now.
std::string earlier_output(const std::string &lines);

} // namespace cmd
