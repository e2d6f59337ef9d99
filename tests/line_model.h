// SPDX-License-Identifier: Apache-2.0
// The console's line rule, written as plainly as possible for tests to check the console against: input splits at each
// newline, a last line without one still counts, and the shell sees each line up to its first NUL byte.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> expected_commands(const std::string &input)
{
    std::vector<std::string> commands;
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, end - start);
        commands.push_back(line.substr(0, line.find('\0')));
        start = end + 1;
    }
    return commands;
}
