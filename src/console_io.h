// SPDX-License-Identifier: Apache-2.0
// The console's input and output: lines read whole and prompts written whole whatever signals or passing failures
// come in between, the prompt loop that hands each line to the diagnostic shell, and the filling of closed standard
// descriptors.
#pragma once

#include <cstddef>

#include "protocol/console_control.h"

// Set when the process started with standard output closed, by fill_closed_standard_descriptors.
extern bool gStdoutClosedAtStart;
// Set when any of the console's output could not be written; later writes are still tried.
extern bool gOutputLost;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed.
void fill_closed_standard_descriptors();

// Takes SWITCH_CONSOLE_PROMPT_MARK, SWITCH_CONSOLE_INPUT_COUNT_FD and SWITCH_CONSOLE_CONTROL_FD out of the environment,
// before any library can see them or pass them on. The mark is kept when it is 1 to 64 printable bytes: the relay that
// runs the console then finds each prompt by it. The descriptor names the relay's page that counts the bytes it wrote
// to standard input; it is mapped and closed.
void take_prompt_mark(char **envp);

// One bring-up at a time: takes an exclusive lock on SWITCH_CONSOLE_LOCK (by default
// /run/switch-console/console.lock; empty for none), holding the console's process id, for the process's life. When
// another console holds it, says whose it is and ends the process with status 1, before any library runs code of its
// own. Without the lock's folder there is no lock.
void take_switch_lock(char **envp);

// Writes bytes to standard output after whatever stdio holds for it, retrying interrupted and partial writes.
void write_out(const char *bytes, size_t size);

// Prompts, reads a line and hands it to the shell of the given unit until standard input ends. Returns 0 at end of
// input, or the error that stopped reading. With a prompt mark, each prompt is followed, in the same write, by the
// mark and "<lines>,<unread>,<written>;": the lines the loop has read, the bytes of standard input not yet taken
// (what the kernel holds plus what the stdio buffer holds), and the bytes the relay had written to standard input
// when they were counted (0 without the relay's page), read so that no write of the relay's overlaps the count.
int console_loop(int unit);

// Whether the loop ended because the relay asked for a warm shutdown (through SWITCH_CONSOLE_CONTROL_FD, which
// take_prompt_mark takes), rather than at the end of input; asked once, told once.
bool take_shutdown_request();
// What came of it, on the relay's page, for the relay to report; the loop may then run again.
void answer_shutdown_request(relay::Shutdown outcome, long long status, const char *step);

// Frees every line copy handed to the shell; only for a process that runs the loop more than once and knows its
// shell keeps no line.
void release_line_copies();
