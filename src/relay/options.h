// SPDX-License-Identifier: Apache-2.0
// The relay's options, as its command line gives them, each value checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/paths.h"

namespace relay {

struct Options {
    std::string console; // by default, switch-console beside the relay, wherever the two were installed
    std::string socket = "/run/switch-console/shell.sock";
    std::string group = "root";
    bool group_named = false;
    std::string watch_group; // may watch and list, never send a line; "" for none
    std::string admin_group; // may also interrupt another user's command; "" for none
    std::string log = "/var/log/switch-console/console.log";
    size_t max_behind = 256u << 20;
    size_t max_pending = 1u << 30;
    size_t max_incoming = 1u << 30;
    size_t recent_lines = 200;
    uint64_t log_max_bytes = 256ull << 20; // the log's space, its file and rotated copies together
    std::string metrics_file;              // the counters for the node exporter's textfile collector; "" for none
    std::string warm_boot_file; // where the library keeps the switch's state across a warm restart; "" for none
    long long restart_timeout_ms = 45000; // how long a console's shutdown for a restart may take before it is killed
    std::string systemctl = "/bin/systemctl"; // through which a warm reboot is asked of systemd
    bool check = false; // check the options as the service would start with them, and start nothing
    int takes_over = 0; // with check: the layout of the state of the relay this one would replace
};

// The options of the command line; ends the relay with the usage or the reason when they are not right (status 2, or
// 1 under --check), and with status 0 after --help or --version.
Options parse_options(int argc, char **argv);

// What is wrong with the options for a relay to start with them, beyond their syntax: the group, the folders of the
// socket and the log, the console; empty when nothing is.
std::string options_problem(const Options &options);

// Variables of the relay's environment that look like its settings but are not, each with a line saying so.
std::vector<std::string> unknown_settings(char **environment);

} // namespace relay
