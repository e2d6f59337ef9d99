// SPDX-License-Identifier: Apache-2.0
// The relay's program replaced under a running console: the installed program is first asked whether it can take
// over, then the relay's state is written to a memory file and the program executed in the same process, which
// keeps the pid, the console as its child and every descriptor let through the exec.
#pragma once

#include <string>
#include <vector>

#include "state.h"

namespace relay {

// The environment variable naming the memory file that holds the state, for the new program.
constexpr const char *kStateVariable = "SWITCH_CONSOLE_RELAY_STATE_FD";
// The path of the program this process runs, as it was when it started.
std::string own_program();

// Runs path --check --takes-over with the relay's own arguments, at most a few seconds. Returns "" when it can take
// over, with its version in *version; otherwise why not, in its own words where it gave any.
std::string check_successor(const std::string &path, const std::vector<std::string> &arguments, std::string *version);

// Executes path with the arguments, the state carried. Returns only when that failed: why.
std::string replace_program(const std::string &path, const std::vector<std::string> &arguments,
                            const RelayState &state);

// The state a program before this one carried to it: true, with *state, when this process was started to replace
// one; false when not, or (with *why) when what was carried cannot be read.
bool carried_state(RelayState *state, std::string *why);

} // namespace relay
