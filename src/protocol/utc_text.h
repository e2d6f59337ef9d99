// SPDX-License-Identifier: Apache-2.0
// Times as the relay and its client write them: UTC, RFC 3339 with milliseconds.
#pragma once

#include <string>

namespace relay {

// ms: milliseconds since 1970, not before.
inline std::string utc_ms_text(long long ms)
{
    // The civil date of a day count, by the proleptic Gregorian calendar's 400-year cycles: gmtime would read the
    // time zone's file on its first call, which a UTC time never needs and a one-shot would pay for.
    const long long seconds = ms / 1000, days = seconds / 86400, of_day = seconds % 86400;
    const long long shifted = days + 719468; // from 0000-03-01
    const long long era = shifted / 146097, of_era = shifted - era * 146097;
    const long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const long long day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long long month_index = (5 * day_of_year + 2) / 153; // from March
    const long long day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const long long month = month_index < 10 ? month_index + 3 : month_index - 9;
    const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    char text[] = "0000-00-00T00:00:00.000Z";
    auto put = [&text](size_t at, size_t width, long long value) {
        for (size_t i = width; i > 0; --i, value /= 10)
            text[at + i - 1] = static_cast<char>('0' + value % 10);
    };
    put(0, 4, year);
    put(5, 2, month);
    put(8, 2, day);
    put(11, 2, of_day / 3600);
    put(14, 2, of_day / 60 % 60);
    put(17, 2, of_day % 60);
    put(20, 3, ms % 1000);
    return std::string(text, sizeof(text) - 1);
}

} // namespace relay
