// SPDX-License-Identifier: Apache-2.0
// Tests of the emulated switch library's own boundary checks: the console tests rely on its trace having no error line,
// which only means something if a call outside the boundary does leave one.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console_run.h"
#include "switch_library.h"

namespace {

const char *no_profile(sai_switch_profile_id_t, const char *)
{
    return nullptr;
}

int empty_profile(sai_switch_profile_id_t, const char **, const char **)
{
    return -1;
}

TEST(Emulator, CallsOutsideTheBoundaryFailAndSaySo)
{
    const std::string dir = make_temp_dir();
    const std::string trace_path = dir + "/trace";
    // The library reads its controls when it is loaded, so it is loaded here, after they are set.
    setenv("SAI_EMULATOR_TRACE", trace_path.c_str(), 1);
    void *library = dlopen(SAI_EMULATOR_DIR "/libsai.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    unsetenv("SAI_EMULATOR_TRACE");
    auto initialize = reinterpret_cast<decltype(&sai_api_initialize)>(dlsym(library, "sai_api_initialize"));
    auto query = reinterpret_cast<decltype(&sai_api_query)>(dlsym(library, "sai_api_query"));
    auto shell = reinterpret_cast<int (*)(int, char *)>(dlsym(library, "sh_process_command"));
    ASSERT_TRUE(initialize && query && shell);

    const sai_service_method_table_t table = {no_profile, empty_profile};
    const sai_service_method_table_t half_table = {no_profile, nullptr};
    sai_switch_api_t *api = nullptr;
    char command[] = "help";
    sai_object_id_t id = 0;
    sai_attribute_t attr[2];
    std::memset(attr, 0, sizeof(attr));

    // Each call and the error line it must leave; all fail with SAI_STATUS_FAILURE, unless said otherwise.
    EXPECT_EQ(query(SAI_API_SWITCH, reinterpret_cast<void **>(&api)), SAI_STATUS_FAILURE);
    EXPECT_EQ(shell(0, command), -1);
    EXPECT_EQ(initialize(1, &table), SAI_STATUS_FAILURE);
    EXPECT_EQ(initialize(0, nullptr), SAI_STATUS_FAILURE);
    EXPECT_EQ(initialize(0, &half_table), SAI_STATUS_FAILURE);
    EXPECT_EQ(initialize(0, &table), SAI_STATUS_SUCCESS);
    EXPECT_EQ(initialize(0, &table), SAI_STATUS_FAILURE);
    EXPECT_EQ(query(static_cast<sai_api_t>(2), reinterpret_cast<void **>(&api)), SAI_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(query(SAI_API_SWITCH, nullptr), SAI_STATUS_FAILURE);
    ASSERT_EQ(query(SAI_API_SWITCH, reinterpret_cast<void **>(&api)), SAI_STATUS_SUCCESS);
    ASSERT_TRUE(api != nullptr && api->create_switch != nullptr);
    EXPECT_EQ(api->create_switch(&id, 0, attr), SAI_STATUS_FAILURE);
    attr[0].id = SAI_SWITCH_ATTR_INIT_SWITCH;
    attr[0].value.booldata = false;
    EXPECT_EQ(api->create_switch(&id, 1, attr), SAI_STATUS_FAILURE);
    attr[0].value.booldata = true;
    attr[1].id = 4242;
    EXPECT_EQ(api->create_switch(&id, 2, attr), SAI_STATUS_FAILURE);
    EXPECT_EQ(api->create_switch(nullptr, 1, attr), SAI_STATUS_FAILURE);
    EXPECT_EQ(id, SAI_NULL_OBJECT_ID);
    EXPECT_EQ(api->create_switch(&id, 1, attr), SAI_STATUS_SUCCESS);
    EXPECT_NE(id, SAI_NULL_OBJECT_ID);
    EXPECT_EQ(api->create_switch(&id, 1, attr), SAI_STATUS_FAILURE);

    std::vector<std::string> errors;
    for (const auto &line : split_lines(read_file(trace_path)))
        if (line.rfind("error: ", 0) == 0)
            errors.push_back(line);
    const std::vector<std::string> expected = {
        "error: sai_api_query before sai_api_initialize",
        "error: sh_process_command before sai_api_initialize",
        "error: flags must be 0",
        "error: service method table is null or incomplete",
        "error: service method table is null or incomplete",
        "error: sai_api_initialize called a second time",
        "error: null method table pointer",
        "error: SAI_SWITCH_ATTR_INIT_SWITCH missing or false",
        "error: SAI_SWITCH_ATTR_INIT_SWITCH missing or false",
        "error: unknown switch attribute 4242",
        "error: null switch id or attribute list",
        "error: the switch exists already",
    };
    EXPECT_EQ(errors, expected);
    unlink(trace_path.c_str());
    rmdir(dir.c_str());
}

TEST(Emulator, ReadsTheAttributeListAtThePublishedOffsets)
{
    struct Case {
        const char *entry_size;
        std::vector<std::string> errors; // the error lines the library leaves, in order
    };
    const Case cases[] = {
        // As published: every attribute in its place, nothing else set.
        {"48", {}},
        // 16-byte entries, as a value union of only the members used gives: the second attribute's id lands in the
        // first one's value, and the library says so.
        {"16", {"error: attr[0] byte 16 (past booldata) is 0x53, not 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry_size);
        ConsoleOptions options;
        options.program = ATTRIBUTE_LAYOUT_FIXTURE;
        options.args = {c.entry_size};
        ConsoleRun run = run_console(options, 60);
        std::vector<std::string> errors;
        for (const auto &line : run.trace)
            if (line.rfind("error: ", 0) == 0)
                errors.push_back(line);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(run.exit_status, c.errors.empty() ? 0 : 1);
        EXPECT_EQ(trace_has(run, "create_switch attr[1] id=83 mac=11:22:33:44:55:66"), c.errors.empty());
    }
}

} // namespace
