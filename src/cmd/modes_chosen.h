// SPDX-License-Identifier: Apache-2.0
// Which mode the client's options choose, and which options go with which mode: one table, from which every refusal
// of options that do not go together comes.
#pragma once

#include <string>

namespace cmd {

enum class Mode { one_shot, script, session, watcher, who, stats, reload, restart, interrupt, warm_reboot };

// What a command line gave, an option a bit each; kCommandLine for words after the options.
enum Given : unsigned {
    kSession = 1u << 0,             // -i
    kWatcher = 1u << 1,             // -w
    kWho = 1u << 2,                 // --who
    kStats = 1u << 3,               // --stats
    kReload = 1u << 4,              // --reload
    kRestart = 1u << 5,             // --restart-console
    kInterrupt = 1u << 6,           // --interrupt
    kWarmReboot = 1u << 7,          // --warm-reboot
    kCommandLine = 1u << 8,         // a command line
    kLines = 1u << 9,               // -n
    kUsers = 1u << 10,              // -u
    kExclusive = 1u << 11,          // -x
    kStopOnError = 1u << 12,        // -e
    kJson = 1u << 13,               // --json
    kCold = 1u << 14,               // --cold
    kKexec = 1u << 15,              // --kexec
    kInterruptOnTimeout = 1u << 16, // --interrupt-on-timeout
    kTimeout = 1u << 17,            // -t
};

// The mode the options choose: an option that acts before one that shows, a command line or else a script.
Mode mode_of(unsigned given);

// Why the options given do not go together, in the words the user is told; "" when they do. first_word: the command
// line's first word, which a mode that takes none names.
std::string refusal(unsigned given, const std::string &first_word = "");

} // namespace cmd
