// SPDX-License-Identifier: Apache-2.0
// The log's files besides the one written: the names its rotations give them (logrotate's, and the relay's own by
// size), and which of them go so that the whole stays within its bound. No system call, so that tables try them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace relay {

// A rotated log's name for the log's file name: logrotate's console.log.1, console.log.2.gz, or the relay's
// console.log.20261231T042300.123Z (with -N after it when two came in the same millisecond), compressed or not.
bool rotated_log_name(const std::string &log_name, const std::string &name);
// The name the relay gives the log it rotates at utc_ms, the nth try at that time counting from 0.
std::string rotated_log_name_at(const std::string &log_name, long long utc_ms, int nth);

struct LogFile {
    std::string name;
    uint64_t size = 0;
    long long modified_ns = 0;
};

// The rotated files to remove, oldest first, so that those left take at most keep bytes.
std::vector<std::string> log_files_to_remove(std::vector<LogFile> files, uint64_t keep);

} // namespace relay
