// SPDX-License-Identifier: Apache-2.0
// The relay's poll loop: each round waits for the console, the clients, the socket, the signals or the earliest
// deadline, hands what came to the router and the clients, and carries out what they decided.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "options.h"
#include "start.h"

namespace relay {

// Serves until the console's output ends, but for a console restarted; returns the relay's exit status. program and
// arguments are what a replacement of the relay's program runs.
int serve(Relay &relay, const Options &options, int signals, const std::string &program,
          const std::vector<std::string> &arguments);

} // namespace relay
