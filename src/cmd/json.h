// SPDX-License-Identifier: Apache-2.0
// JSON text for the client's --json output: strings that are valid whatever bytes the shell printed, and one object
// per line built field by field.
#pragma once

#include <string>
#include <vector>

namespace cmd {

// bytes as a JSON string, quoted, appended to out: every control byte escaped, bytes that are not UTF-8 each
// replaced by U+FFFD, in which case *lossy is set (when given).
void append_json_string(std::string &out, const std::string &bytes, bool *lossy = nullptr);
void append_json_string(std::string &out, const char *bytes, size_t size, bool *lossy = nullptr);

// One JSON object, its fields in the order added.
struct JsonObject {
    std::string text;

    JsonObject &string(const char *name, const std::string &value, bool *lossy = nullptr);
    JsonObject &number(const char *name, long long value);
    JsonObject &boolean(const char *name, bool value);
    JsonObject &null(const char *name);
    // output cut at its newlines, as output_lines does, as an array of strings.
    JsonObject &lines(const char *name, const std::string &output);
    // The object, closed, as one line; the object is left empty.
    std::string line();

  private:
    void name(const char *name);
};

// output cut at its newlines, without a last empty piece.
std::vector<std::string> output_lines(const std::string &output);

} // namespace cmd
