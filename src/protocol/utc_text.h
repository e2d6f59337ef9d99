// SPDX-License-Identifier: Apache-2.0
// Times as the relay and its client write them: UTC, RFC 3339 with milliseconds.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace relay {

// ms: milliseconds since 1970.
inline std::string utc_ms_text(long long ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[40];
    size_t length = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(text + length, sizeof(text) - length, ".%03lldZ", ms % 1000);
    return text;
}

} // namespace relay
