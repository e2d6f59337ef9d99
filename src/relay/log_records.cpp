// SPDX-License-Identifier: Apache-2.0
// The log's records: each line's time and kind, the escapes of its bytes, and what output costs the log.
#include "log.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace relay {

namespace {

// For each byte: 0 when it goes into the log as it is, 1 when it is escaped, 2 when it is escaped inside quotes only
// (a mask: a byte is escaped when its kind shares a bit with what the place escapes).
struct EscapeTable {
    unsigned char kind[256];
    constexpr EscapeTable() : kind()
    {
        for (int c = 0; c < 256; ++c)
            kind[c] = c < 0x20 || c == 0x7f || c == '\\' ? 1 : c == '"' ? 2 : 0;
    }
};
constexpr EscapeTable kEscape;

// "2026-12-24T19:40:07.123Z out " and the newline.
constexpr uint64_t kLineCost = 24 + 1 + 3 + 1 + 1;

} // namespace

size_t output_logged(const char *bytes, size_t size, bool line_open, uint64_t room, uint64_t *cost)
{
    uint64_t spent = 0;
    size_t at = 0;
    for (; at < size; ++at) {
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        uint64_t byte = c == '\n' ? 0 : (kEscape.kind[c] & 1) == 0 ? 1 : c == '\\' ? 2 : 4;
        if (!line_open)
            byte += kLineCost;
        if (spent + byte > room)
            break;
        spent += byte;
        line_open = c != '\n';
    }
    *cost = spent;
    return at;
}

void Log::append_escaped(const char *bytes, size_t size, bool quoted)
{
    const unsigned char escapes = quoted ? 3 : 1;
    size_t run = 0; // bytes from here on that need no escape
    for (size_t at = 0; at < size; ++at) {
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        if ((kEscape.kind[c] & escapes) == 0)
            continue;
        put(bytes + run, at - run);
        if (c == '\\') {
            append("\\\\", 2);
        } else {
            static const char kHex[] = "0123456789abcdef";
            const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            append(escape, 4);
        }
        run = at + 1;
        if (writer_.busy())
            flush();
    }
    put(bytes + run, size - run);
    if (writer_.busy())
        flush();
}

void Log::set_time(const timespec &now)
{
    timed_ = true;
    time_ = now;
}

void Log::start_line(const char *kind)
{
    // The time is formatted anew only when its second changes; its milliseconds each time.
    timespec now = time_;
    if (!timed_)
        clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != stamp_second_) {
        std::tm tm{};
        gmtime_r(&now.tv_sec, &tm);
        char text[32];
        std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S.", &tm);
        stamp_ = text;
        stamp_second_ = now.tv_sec;
    }
    // The line's start made whole first: the log takes four lines a command, and one append costs less than five.
    const long ms = now.tv_nsec / 1000000;
    // The stamp is always 20 bytes ("YYYY-MM-DDTHH:MM:SS."); a kind too long for the rest goes on its own.
    char start[64];
    char *at = std::copy(stamp_.begin(), stamp_.end(), start);
    *at++ = static_cast<char>('0' + ms / 100);
    *at++ = static_cast<char>('0' + ms / 10 % 10);
    *at++ = static_cast<char>('0' + ms % 10);
    *at++ = 'Z';
    *at++ = ' ';
    const size_t kind_size = std::strlen(kind);
    if (kind_size < static_cast<size_t>(start + sizeof(start) - at)) {
        at = std::copy(kind, kind + kind_size, at);
        *at++ = ' ';
        append(start, static_cast<size_t>(at - start));
        return;
    }
    append(start, static_cast<size_t>(at - start));
    append(kind, kind_size);
    append(" ", 1);
}

// The start of a line of output that a record comes in the middle of.
void Log::end_part()
{
    if (partial_.empty())
        return;
    start_line("part");
    append_escaped(partial_.data(), partial_.size(), false);
    append("\n", 1);
    partial_.clear();
}

void Log::record(const char *kind, const std::string &text, const std::string &quoted, bool quote,
                 const std::string &after)
{
    tell_cut();
    end_part();
    start_line(kind);
    for (const std::string *plain : {&text, &after}) {
        if (plain == &after && (quote || !quoted.empty())) {
            append("\"", 1);
            append_escaped(quoted.data(), quoted.size(), true);
            append("\"", 1);
        }
        append_escaped(plain->data(), plain->size(), false);
    }
    append("\n", 1);
}

} // namespace relay
