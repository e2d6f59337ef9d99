// SPDX-License-Identifier: Apache-2.0
// The rotated logs' names, and the choice of which go first: the least recently written.
#include "log_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace relay {

namespace {

bool digits(const std::string &text, size_t from, size_t count)
{
    if (from + count > text.size())
        return false;
    for (size_t i = from; i < from + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

} // namespace

bool rotated_log_name(const std::string &log_name, const std::string &name)
{
    if (name.size() <= log_name.size() + 1 || name.compare(0, log_name.size(), log_name) != 0 ||
        name[log_name.size()] != '.')
        return false;
    std::string rest = name.substr(log_name.size() + 1);
    if (rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0)
        rest.resize(rest.size() - 3);
    // logrotate's: a number.
    if (!rest.empty() && digits(rest, 0, rest.size()))
        return true;
    // The relay's: YYYYMMDDTHHMMSS.mmmZ, then -N for a second one in the same millisecond.
    constexpr size_t kStamp = 20;
    if (rest.size() < kStamp || !digits(rest, 0, 8) || rest[8] != 'T' || !digits(rest, 9, 6) || rest[15] != '.' ||
        !digits(rest, 16, 3) || rest[19] != 'Z')
        return false;
    return rest.size() == kStamp ||
           (rest[kStamp] == '-' && rest.size() > kStamp + 1 && digits(rest, kStamp + 1, rest.size() - kStamp - 1));
}

std::string rotated_log_name_at(const std::string &log_name, long long utc_ms, int nth)
{
    const std::time_t seconds = static_cast<std::time_t>(utc_ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &tm);
    char ms[8];
    std::snprintf(ms, sizeof(ms), ".%03lldZ", utc_ms % 1000);
    return log_name + "." + stamp + ms + (nth > 0 ? "-" + std::to_string(nth) : "");
}

std::vector<std::string> log_files_to_remove(std::vector<LogFile> files, uint64_t keep)
{
    uint64_t total = 0;
    for (const LogFile &file : files)
        total += file.size;
    // The least recently written first; of two written in the same instant, the name that sorts first.
    std::sort(files.begin(), files.end(), [](const LogFile &a, const LogFile &b) {
        return a.modified_ns != b.modified_ns ? a.modified_ns < b.modified_ns : a.name < b.name;
    });
    std::vector<std::string> removed;
    for (const LogFile &file : files) {
        if (total <= keep)
            break;
        removed.push_back(file.name);
        total -= file.size;
    }
    return removed;
}

} // namespace relay
