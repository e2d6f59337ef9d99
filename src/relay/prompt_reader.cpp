// SPDX-License-Identifier: Apache-2.0
// The reading of the console's output: marked prompts found and their counts parsed.
#include "prompt_reader.h"

#include <algorithm>
#include <cstring>

namespace relay {

const std::string kConsolePrompt = "BCM.0> ";

namespace {

constexpr size_t kMaxDigits = 18;

// Reads "<digits>,<digits>,<digits>,<status>;" from bytes, the status "-" or not and digits, "n" or nothing, the
// unread count "-" or not and digits; a count without the status, as an older console gives it, is read too. Returns
// its length, 0 when the bytes end before it does, or npos when they are not such a count.
size_t parse_count(const char *bytes, size_t size, PromptCount *count)
{
    long long *fields[3] = {&count->lines, &count->unread, &count->written};
    size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        long long value = 0;
        size_t digits = 0;
        bool negative = false;
        for (;;) {
            if (at == size)
                return 0;
            char c = bytes[at++];
            if (c >= '0' && c <= '9' && digits < kMaxDigits) {
                value = value * 10 + (c - '0');
                ++digits;
            } else if (c == '-' && field == 1 && digits == 0 && !negative) {
                // Only an unread count can come out below zero, and only when the count does not hold.
                negative = true;
                count->holds = false;
            } else if (digits > 0 && (c == ',' || (field == 2 && c == ';'))) {
                *fields[field] = negative ? -value : value;
                if (c == ';')
                    return at;
                break;
            } else {
                return std::string::npos;
            }
        }
    }
    const size_t from = at;
    while (at < size && bytes[at] != ';' && at - from <= kMaxDigits)
        ++at;
    if (at == size)
        return 0;
    const std::string status(bytes + from, at - from);
    const size_t sign = !status.empty() && status[0] == '-' ? 1 : 0;
    const bool number = status.size() > sign && status.find_first_not_of("0123456789", sign) == std::string::npos;
    if (bytes[at] != ';' || !(status.empty() || status == "n" || number))
        return std::string::npos;
    count->status = status;
    return at + 1;
}

// Where needle first starts in the bytes, or nullptr. The console's output between two prompts is short, and there
// memchr and a compare cost a fraction of memmem's setting up.
const char *find_bytes(const char *bytes, size_t size, const char *needle, size_t needle_size)
{
    const char *end = bytes + size;
    for (const char *at = bytes; static_cast<size_t>(end - at) >= needle_size; ++at) {
        at = static_cast<const char *>(std::memchr(at, needle[0], static_cast<size_t>(end - at) - needle_size + 1));
        if (at == nullptr)
            return nullptr;
        if (std::memcmp(at + 1, needle + 1, needle_size - 1) == 0)
            return at;
    }
    return nullptr;
}

} // namespace

size_t find_marked_prompt(const std::string &marked, const char *bytes, size_t size, size_t *length, PromptCount *count,
                          size_t *partial)
{
    *partial = std::string::npos;
    size_t from = 0;
    while (from < size) {
        const char *found = find_bytes(bytes + from, size - from, marked.data(), marked.size());
        if (found == nullptr)
            break;
        size_t at = static_cast<size_t>(found - bytes);
        size_t counted = parse_count(bytes + at + marked.size(), size - at - marked.size(), count);
        if (counted == 0) {
            *partial = at;
            return std::string::npos;
        }
        if (counted != std::string::npos) {
            *length = marked.size() + counted;
            return at;
        }
        from = at + 1;
    }
    // The longest end of the bytes that could still become a marked prompt.
    size_t keep = std::min(size - std::min(from, size), marked.size() - 1);
    while (keep > 0 && (bytes[size - keep] != marked[0] || std::memcmp(bytes + size - keep, marked.data(), keep) != 0))
        --keep;
    if (keep > 0)
        *partial = size - keep;
    return std::string::npos;
}

} // namespace relay
