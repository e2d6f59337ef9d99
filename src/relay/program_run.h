// SPDX-License-Identifier: Apache-2.0
// A program run to its end by the relay, for what it says and its exit status: the relay's check of a program that
// is to replace it, and systemctl asked for a reboot.
#pragma once

#include <string>
#include <vector>

namespace relay {

struct ProgramRun {
    std::string said;       // its standard output and error together, at most 64 KiB
    int status = 0;         // as waitpid gives it
    bool timed_out = false; // it had not ended within the time given, and was killed
    std::string failed;     // why it could not be run at all ("" where it ran)
};

// Runs path with arguments (argv[0] the path), standard input /dev/null, no signal blocked, and unset_variable (if
// any) taken from its environment; waits at most timeout_ms.
ProgramRun run_program(const std::string &path, const std::vector<std::string> &arguments, long long timeout_ms,
                       const char *unset_variable = nullptr);

} // namespace relay
