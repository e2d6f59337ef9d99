// SPDX-License-Identifier: Apache-2.0
// Tests of the client's JSON text: valid for every byte the shell may print, read back exactly by another parser.
#include "cmd/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

const std::string kReplacement = "\xef\xbf\xbd";

std::string json_string(const std::string &bytes, bool *lossy)
{
    std::string text;
    cmd::append_json_string(text, bytes, lossy);
    return text;
}

TEST(Json, EveryByteValueGivesValidTextThatReadsBack)
{
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const std::string bytes = "a" + std::string(1, static_cast<char>(byte)) + "z";
        bool lossy = false;
        const std::string text = json_string(bytes, &lossy);
        for (unsigned char c : text)
            EXPECT_GE(c, 0x20) << "a control byte written raw";
        const std::string back = nlohmann::json::parse(text).get<std::string>();
        // Bytes of one, ASCII, come back as they were; any other alone is not UTF-8.
        EXPECT_EQ(back, byte < 0x80 ? bytes : "a" + kReplacement + "z");
        EXPECT_EQ(lossy, byte >= 0x80);
    }
}

TEST(Json, InvalidUtf8IsReplacedAndValidKept)
{
    // {bytes, what a parser reads back}
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},                                     // two bytes
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"}, // three and four
        {"\xc3", kReplacement},                                             // cut short at the end
        {"\xc3(", kReplacement + "("},                                      // a lead byte without its follower
        {"\xc0\xaf", kReplacement + kReplacement},                          // overlong
        {"\xe0\x80\xaf", kReplacement + kReplacement + kReplacement},       // overlong in three
        {"\xed\xa0\x80", kReplacement + kReplacement + kReplacement},       // a surrogate
        {"\xf4\x90\x80\x80",
         std::string() + kReplacement + kReplacement + kReplacement + kReplacement}, // past U+10FFFF
        {"\"\\\x7f", "\"\\\x7f"},                                                    // quote, backslash, DEL escaped
    };
    for (const auto &[bytes, expected] : cases) {
        SCOPED_TRACE(bytes);
        bool lossy = false;
        const std::string text = json_string(bytes, &lossy);
        EXPECT_EQ(nlohmann::json::parse(text).get<std::string>(), expected);
        EXPECT_EQ(lossy, expected != bytes);
    }
}

TEST(Json, ObjectsAndLinesOfOutput)
{
    const std::string line = cmd::JsonObject()
                                 .string("s", "a\nb")
                                 .number("n", -4)
                                 .boolean("b", true)
                                 .null("z")
                                 .lines("m", "one\n\ntwo\n")
                                 .lines("u", "no newline")
                                 .lines("e", "")
                                 .line();
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one object, one line";
    const nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["s"], "a\nb");
    EXPECT_EQ(parsed["n"], -4);
    EXPECT_EQ(parsed["b"], true);
    EXPECT_TRUE(parsed["z"].is_null());
    // Cut at newlines, an empty line kept, no last empty piece.
    EXPECT_EQ(cmd::output_lines("one\n\ntwo\n"), (std::vector<std::string>{"one", "", "two"}));
    // ... and the same cut as the object writes it.
    EXPECT_EQ(parsed["m"], nlohmann::json({"one", "", "two"}));
    EXPECT_EQ(parsed["u"], nlohmann::json({"no newline"}));
    EXPECT_EQ(parsed["e"], nlohmann::json::array());
    EXPECT_EQ(cmd::output_lines("no newline"), std::vector<std::string>{"no newline"});
    EXPECT_TRUE(cmd::output_lines("").empty());
}

} // namespace
