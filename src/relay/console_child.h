// SPDX-License-Identifier: Apache-2.0
// The console as the relay's child: started with its input and output on pipes and its prompt mark, written to and
// read from without ever blocking the relay, and waited for at the end.
#pragma once

#include <signal.h>
#include <string>
#include <sys/types.h>

#include "protocol/input_count.h"

namespace relay {

class Router;

struct ConsoleChild {
    pid_t pid = -1;
    int in = -1;                 // the console's standard input, written by the relay
    int out = -1;                // its standard output, read by the relay
    InputCount *count = nullptr; // the bytes written to its input, on the page the two share
};

// A fresh mark for this relay's life, from the kernel's random source.
std::string fresh_mark();

ConsoleChild start_console(const std::string &path, const std::string &mark, const sigset_t &original_mask);

// Writes what the router has for the console's input, as far as the pipe takes it now. Closes the input (and tells
// the router) when the console no longer reads it.
void write_console(ConsoleChild &console, Router &router);
void close_console_input(ConsoleChild &console, Router &router);

// Bytes written to the console's input that it has not read from the pipe yet.
size_t console_queued(const ConsoleChild &console);

// Hands what the console printed to the router. Returns false at the end of its output.
bool read_console(const ConsoleChild &console, Router &router);

// Waits for the console and returns its wait status.
int wait_console(const ConsoleChild &console);

} // namespace relay
