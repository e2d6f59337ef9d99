// SPDX-License-Identifier: Apache-2.0
// Times as the relay and its client write them: UTC, RFC 3339 with milliseconds.
#pragma once

#include <ctime>
#include <string>

namespace relay {

// ms: milliseconds since 1970.
inline std::string utc_ms_text(long long ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    // Written digit by digit: strftime reads the time zone's file, which a UTC time never needs, and a one-shot
    // would open it for every line's start; and a script's every line has one.
    char text[] = "0000-00-00T00:00:00.000Z";
    auto put = [&text](size_t at, size_t width, long long value) {
        for (size_t i = width; i > 0; --i, value /= 10)
            text[at + i - 1] = static_cast<char>('0' + value % 10);
    };
    put(0, 4, tm.tm_year + 1900);
    put(5, 2, tm.tm_mon + 1);
    put(8, 2, tm.tm_mday);
    put(11, 2, tm.tm_hour);
    put(14, 2, tm.tm_min);
    put(17, 2, tm.tm_sec);
    put(20, 3, ms % 1000);
    return std::string(text, sizeof(text) - 1);
}

} // namespace relay
