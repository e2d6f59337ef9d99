// SPDX-License-Identifier: Apache-2.0
// Tests of the profile store, its shared cursor and the service table the switch library reads them through.
#include "profile_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Puts the store and cursor back as they are at start-up, then fills the store.
void reset_profile(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    gProfileMap.clear();
    gProfileIter = gProfileMap.end();
    for (const auto &[key, value] : pairs)
        gProfileMap[key] = value;
}

// Checks a returned C string: the expected text, or, where none is expected, exactly the pointer given instead.
void expect_text(const char *actual, const char *expected, const char *instead)
{
    if (expected == nullptr)
        EXPECT_EQ(actual, instead);
    else
        EXPECT_STREQ(actual, expected);
}

const std::vector<std::pair<std::string, std::string>> kBootProfile = {{"SAI_INIT_CONFIG_FILE", "config.bcm"}};

TEST(ProfileService, ServiceTableNamesBothFunctions)
{
    EXPECT_EQ(services.profile_get_value, &profile_get);
    EXPECT_EQ(services.profile_get_next_value, &profile_get_next);
}

TEST(ProfileService, GetFindsOnlyTheExactKey)
{
    reset_profile(kBootProfile);
    struct Case {
        sai_switch_profile_id_t profile_id;
        const char *key;
        const char *expected;
    };
    const Case cases[] = {
        {0, "SAI_INIT_CONFIG_FILE", "config.bcm"}, // the stored key
        {7, "SAI_INIT_CONFIG_FILE", "config.bcm"}, // the profile id is not looked at
        {0xffffffffu, "SAI_INIT_CONFIG_FILE", "config.bcm"},
        {0, "SAI_HW_PORT_CONFIG", nullptr},    // a key that is not stored
        {0, "sai_init_config_file", nullptr},  // case matters
        {0, "SAI_INIT_CONFIG_FIL", nullptr},   // the stored key less its last character
        {0, "SAI_INIT_CONFIG_FILES", nullptr}, // the stored key with one character added
        {0, "", nullptr},                      // the empty key
        {0, nullptr, nullptr},                 // no key at all
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key != nullptr ? c.key : "(null)");
        expect_text(profile_get(c.profile_id, c.key), c.expected, nullptr);
    }
}

TEST(ProfileService, LookupsAndEnumerationShareTheStoredCharacters)
{
    reset_profile(kBootProfile);
    const char *first = profile_get(0, "SAI_INIT_CONFIG_FILE");
    const char *second = profile_get(1, std::string("SAI_INIT_CONFIG_FILE").c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, gProfileMap.find("SAI_INIT_CONFIG_FILE")->second.c_str());

    ASSERT_EQ(profile_get_next(0, nullptr, nullptr), 0);
    const char *key = nullptr;
    const char *value = nullptr;
    ASSERT_EQ(profile_get_next(0, &key, &value), 0);
    EXPECT_EQ(value, first);
    EXPECT_EQ(key, gProfileMap.begin()->first.c_str());
}

// One call of profile_get_next: which out-pointers are passed, what it returns, what it writes.
struct NextCall {
    bool pass_variable;
    bool pass_value;
    int rv;
    const char *key;   // expected through variable; null: nothing written
    const char *value; // expected through value; null: nothing written
};

void run_calls(const std::vector<NextCall> &calls)
{
    static const char kUntouched[] = "untouched";
    int n = 0;
    for (const auto &c : calls) {
        SCOPED_TRACE("call " + std::to_string(n++));
        const char *key = kUntouched;
        const char *value = kUntouched;
        int rv = profile_get_next(0, c.pass_variable ? &key : nullptr, c.pass_value ? &value : nullptr);
        EXPECT_EQ(rv, c.rv);
        expect_text(key, c.key, kUntouched);
        expect_text(value, c.value, kUntouched);
    }
}

TEST(ProfileService, EnumerationWalksOnceThenStaysAtTheEnd)
{
    reset_profile(kBootProfile);
    run_calls({
        {true, true, -1, nullptr, nullptr},                    // before any restart: at the end
        {true, false, 0, nullptr, nullptr},                    // restart; variable is not written
        {true, true, 0, "SAI_INIT_CONFIG_FILE", "config.bcm"}, // the one pair
        {true, true, -1, nullptr, nullptr},                    // then the end
        {true, true, -1, nullptr, nullptr},                    // and it stays there
        {false, false, 0, nullptr, nullptr},                   // both null is a restart too
        {false, true, -1, nullptr, nullptr},                   // value without variable: error
        {true, true, 0, "SAI_INIT_CONFIG_FILE", "config.bcm"}, // the error did not move the cursor
        {false, true, -1, nullptr, nullptr},                   // nor does it at the end
        {true, true, -1, nullptr, nullptr},
    });
}

TEST(ProfileService, EmptyStoreRestartsAndEndsAtOnce)
{
    reset_profile({});
    run_calls({
        {false, false, 0, nullptr, nullptr},
        {true, true, -1, nullptr, nullptr},
    });
    EXPECT_EQ(profile_get(0, "SAI_INIT_CONFIG_FILE"), nullptr);
}

TEST(ProfileService, EnumerationOrdersKeysByUnsignedBytes)
{
    // A signed comparison would put the 0xff key first; case-folding would mix "B" between "a" and "ab".
    reset_profile({{"\xff", "4"}, {"ab", "3"}, {"a", "2"}, {"B", "1"}, {"", "0"}});
    run_calls({
        {false, false, 0, nullptr, nullptr},
        {true, true, 0, "", "0"},
        {true, true, 0, "B", "1"},
        {true, true, 0, "a", "2"},
        {true, true, 0, "ab", "3"},
        {true, true, 0, "\xff", "4"},
        {true, true, -1, nullptr, nullptr},
    });
}

// The cursor's start-up position can only be seen in a process that has not touched it yet, so the check
// runs in a freshly executed copy of this test binary. Under an emulator (a cross build) the binary cannot be
// executed again by its own path; there the child is forked, which is as fresh when ctest runs the test alone.
TEST(ProfileServiceDeathTest, CursorStartsAtTheEndOfTheStore)
{
    GTEST_FLAG_SET(death_test_style, *SWITCH_CONSOLE_EMULATOR == '\0' ? "threadsafe" : "fast");
    EXPECT_EXIT(
        {
            gProfileMap["SAI_INIT_CONFIG_FILE"] = "config.bcm";
            const char *key = nullptr;
            const char *value = nullptr;
            int rv = profile_get_next(0, &key, &value);
            std::exit(rv == -1 && key == nullptr && value == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
