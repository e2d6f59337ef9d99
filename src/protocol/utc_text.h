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
    // Written field by field: strftime reads the time zone's file, which a UTC time never needs, and a one-shot
    // would open it for every line's start.
    char text[48];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

} // namespace relay
