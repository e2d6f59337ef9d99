// SPDX-License-Identifier: Apache-2.0
// JSON text for the client's --json output.
#include "json.h"

#include <charconv>
#include <cstdio>

namespace cmd {

namespace {

// The length of the UTF-8 sequence at bytes[at], or 0 when none starts there: overlong forms, surrogates and code
// points past U+10FFFF are not UTF-8.
size_t utf8_length(const char *bytes, size_t size, size_t at)
{
    // The cast matters because plain char may be signed: a byte such as 0xe2 would then compare as
    // negative and miss the ranges below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char c = byte(at);
    // The lead byte alone fixes the length. 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1
    // could only start overlong forms, and 0xf5 upwards would pass U+10FFFF, so these give 0.
    size_t length = c < 0x80                 ? 1
                    : c >= 0xc2 && c <= 0xdf ? 2
                    : c >= 0xe0 && c <= 0xef ? 3
                    : c >= 0xf0 && c <= 0xf4 ? 4
                                             : 0;
    // A sequence cut off by the end of the input counts as invalid. This has to come before the
    // loop, which reads up to byte at + length - 1.
    if (length == 0 || at + length > size)
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
    // Four lead bytes allow only part of the continuation range as second byte. For example e0 9f
    // bf would be an overlong U+07FF, ed a0 80 the surrogate U+D800, and f4 90 80 80 would be
    // U+110000.
    if (length >= 3) {
        const unsigned char second = byte(at + 1);
        if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second > 0x9f) || (c == 0xf0 && second < 0x90) ||
            (c == 0xf4 && second > 0x8f))
            return 0;
    }
    return length;
}

// Calls piece(at, size) for each piece of output cut at its newlines, without a last empty piece.
template <typename Piece> void each_line(const std::string &output, Piece piece)
{
    // "a\n\nb\n" gives the pieces (0,1), (2,0) and (3,1): an empty line in the middle is kept,
    // while the final newline starts no piece. Empty output gives none.
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        piece(at, end - at);
        // Without a final newline this is size + 1, which still ends the loop.
        at = end + 1;
    }
}

} // namespace

void append_json_string(std::string &out, const std::string &bytes, bool *lossy)
{
    append_json_string(out, bytes.data(), bytes.size(), lossy);
}

void append_json_string(std::string &out, const char *bytes, size_t size, bool *lossy)
{
    out += '"';
    for (size_t at = 0; at < size;) {
        // A run of printable ASCII that needs no escape goes in at once, as most output is.
        size_t plain = at;
        while (plain < size) {
            const unsigned char c = static_cast<unsigned char>(bytes[plain]);
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
                break;
            ++plain;
        }
        if (plain > at) {
            out.append(bytes + at, plain - at);
            at = plain;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        const size_t length = utf8_length(bytes, size, at);
        // Only one byte is given up, so whatever follows a broken sequence is looked at afresh:
        // the bytes e2 41 become U+FFFD and "A". The flag is never cleared here, so one flag can
        // gather losses over several calls.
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
            out.append(bytes + at, length);
        }
        at += length;
    }
    out += '"';
}

// Names are the program's own, plain ASCII with nothing to escape.
void JsonObject::name(const char *name)
{
    // Empty text doubles as the sign that no field was added yet: the first name opens the object,
    // later ones put a comma before themselves.
    text += text.empty() ? "{\"" : ",\"";
    text += name;
    text += "\":";
}

JsonObject &JsonObject::string(const char *name, const std::string &value, bool *lossy)
{
    // this-> is needed because the parameter hides the method of the same name.
    this->name(name);
    append_json_string(text, value, lossy);
    return *this;
}

JsonObject &JsonObject::number(const char *name, long long value)
{
    this->name(name);
    // The longest long long has 20 characters with its sign. to_chars writes no terminator, so the
    // length comes from the end pointer it returns.
    char digits[24];
    text.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), value).ptr - digits));
    return *this;
}

JsonObject &JsonObject::boolean(const char *name, bool value)
{
    this->name(name);
    text += value ? "true" : "false";
    return *this;
}

JsonObject &JsonObject::null(const char *name)
{
    this->name(name);
    text += "null";
    return *this;
}

JsonObject &JsonObject::lines(const char *name, const std::string &output)
{
    this->name(name);
    text += '[';
    each_line(output, [&](size_t at, size_t size) {
        // Only the first piece starts at 0, even when it is empty: for "\nx" the second starts at
        // 1 and gets its comma.
        if (at > 0)
            text += ',';
        append_json_string(text, output.data() + at, size);
    });
    text += ']';
    return *this;
}

std::string JsonObject::line()
{
    // An object without fields has no opening brace yet; this makes it "{}".
    if (text.empty())
        text = "{";
    text += "}\n";
    return std::move(text);
}

std::vector<std::string> output_lines(const std::string &output)
{
    std::vector<std::string> lines;
    each_line(output, [&](size_t at, size_t size) { lines.push_back(output.substr(at, size)); });
    return lines;
}

} // namespace cmd
