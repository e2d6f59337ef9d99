// SPDX-License-Identifier: Apache-2.0
// The relay's options, as its command line gives them, each value checked.
#pragma once

#include <cstddef>
#include <string>

namespace relay {

struct Options {
    std::string console; // by default, switch-console beside the relay, wherever the two were installed
    std::string socket = "/run/switch-console/shell.sock";
    std::string group = "root";
    bool group_named = false;
    std::string log = "/var/log/switch-console/console.log";
    size_t max_behind = 256u << 20;
    size_t max_pending = 1u << 30;
    size_t max_incoming = 1u << 30;
    size_t recent_lines = 200;
};

// The options of the command line; ends the relay with the usage (status 2) or the reason (status 1) when they are
// not right, and with status 0 after --help.
Options parse_options(int argc, char **argv);

} // namespace relay
