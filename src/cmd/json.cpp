// SPDX-License-Identifier: Apache-2.0
// JSON text for the client's --json output.
#include "json.h"

#include <cstdio>

namespace cmd {

namespace {

// The length of the UTF-8 sequence at bytes[at], or 0 when none starts there: overlong forms, surrogates and code
// points past U+10FFFF are not UTF-8.
size_t utf8_length(const std::string &bytes, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char c = byte(at);
    size_t length = c < 0x80                 ? 1
                    : c >= 0xc2 && c <= 0xdf ? 2
                    : c >= 0xe0 && c <= 0xef ? 3
                    : c >= 0xf0 && c <= 0xf4 ? 4
                                             : 0;
    if (length == 0 || at + length > bytes.size())
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
    if (length >= 3) {
        const unsigned char second = byte(at + 1);
        if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second > 0x9f) || (c == 0xf0 && second < 0x90) ||
            (c == 0xf4 && second > 0x8f))
            return 0;
    }
    return length;
}

} // namespace

std::string json_string(const std::string &bytes, bool *lossy)
{
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    for (size_t at = 0; at < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        const size_t length = utf8_length(bytes, at);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            if (lossy != nullptr)
                *lossy = true;
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out.append(bytes, at, length);
        }
        at += length;
    }
    return out + "\"";
}

JsonObject &JsonObject::raw(const char *name, const std::string &json)
{
    text += text.empty() ? "{" : ",";
    text += json_string(name) + ":" + json;
    return *this;
}

JsonObject &JsonObject::string(const char *name, const std::string &value, bool *lossy)
{
    return raw(name, json_string(value, lossy));
}

JsonObject &JsonObject::number(const char *name, long long value)
{
    return raw(name, std::to_string(value));
}

JsonObject &JsonObject::boolean(const char *name, bool value)
{
    return raw(name, value ? "true" : "false");
}

JsonObject &JsonObject::null(const char *name)
{
    return raw(name, "null");
}

JsonObject &JsonObject::strings(const char *name, const std::vector<std::string> &values)
{
    std::string array = "[";
    for (size_t i = 0; i < values.size(); ++i)
        array += (i > 0 ? "," : "") + json_string(values[i]);
    return raw(name, array + "]");
}

std::string JsonObject::line() const
{
    return (text.empty() ? "{" : text) + "}\n";
}

std::vector<std::string> output_lines(const std::string &output)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        lines.push_back(output.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

} // namespace cmd
