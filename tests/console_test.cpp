// Black-box tests of switch-console against the emulated switch library: what it prints, how it exits, and what reaches
// the library.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "console_run.h"
#include "line_model.h"

namespace {

using namespace std::string_literals;

// The emulator's trace of a bring-up on a library that accepts everything.
const std::vector<std::string> kBringUpTrace = {
    "sai_api_initialize flags=0 services=set",
    "profile_get_value \"SAI_INIT_CONFIG_FILE\" -> \"config.bcm\"",
    "profile_get_next_value restart -> 0",
    "profile_get_next_value -> 0 \"SAI_INIT_CONFIG_FILE\"=\"config.bcm\"",
    "profile_get_next_value -> -1",
    "sai_api_initialize -> 0",
    "sai_api_query api=1 table=set",
    "sai_api_query -> 0",
    "create_switch attr_count=6",
    "create_switch attr[0] id=116 booldata=true",
    "create_switch attr[1] id=83 mac=11:22:33:44:55:66",
    "create_switch attr[2] id=117 ptr=set",
    "create_switch attr[3] id=118 ptr=set",
    "create_switch attr[4] id=119 ptr=set",
    "create_switch attr[5] id=120 ptr=set",
    "hook switch_state_change",
    "hook shutdown_request",
    "hook fdb_event",
    "hook port_state_change",
    "create_switch -> 0 switch_id=0x21000000000000",
};

TEST(Console, EmptyInputBringsTheSwitchUpAndPromptsOnce)
{
    ConsoleRun run = run_console({});
    EXPECT_EQ(run.out, console_start() + kPrompt);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.trace, kBringUpTrace);
}

TEST(Console, ArgumentsAreIgnored)
{
    ConsoleRun run = run_console({"help\n", {}, {"--help", "-x", "unit=3"}});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(shell_calls(run), std::vector<std::string>{shell_call("help")});
    EXPECT_EQ(run.out.rfind(console_start() + kPrompt + "Commands of the emulated switch library:\n", 0), 0u);
}

std::string random_bytes(size_t size)
{
    std::mt19937 generator(20261222);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (auto &c : bytes)
        c = static_cast<char>(byte(generator));
    return bytes;
}

TEST(Console, EachLineReachesTheShellAsOneCommandOnUnitZero)
{
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> commands; // the bytes the shell receives, one entry a call
    };
    const Case cases[] = {
        {"empty input", "", {}},
        {"one empty line", "\n", {""}},
        {"only newlines", "\n\n\n", {"", "", ""}},
        {"last line without newline", "echo a\necho b", {"echo a", "echo b"}},
        {"NUL cuts the line", "echo ab\0cd\n"s, {"echo ab"}},
        {"NUL first", "\0echo x\n"s, {""}},
        {"CR before LF stays", "echo x\r\n", {"echo x\r"}},
        {"lone CR is no line end", "a\rb\n", {"a\rb"}},
        {"bytes above 0x7f pass as they are", "echo \xc3\xa9\xff\n", {"echo \xc3\xa9\xff"}},
        {"blank and tab lines", " \t\n", {" \t"}},
        {"100 MiB line", std::string(100 << 20, 'x') + "\n", {std::string(100 << 20, 'x')}},
        {"2 MiB of random bytes", random_bytes(2 << 20), expected_commands(random_bytes(2 << 20))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleRun run = run_console({c.input});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(shell_calls(run), shell_calls_of(c.commands));
        // One prompt before each line and one more before the end of input.
        size_t prompts = 0;
        for (size_t at = run.out.find(kPrompt); at != std::string::npos; at = run.out.find(kPrompt, at + 1))
            ++prompts;
        EXPECT_EQ(prompts, c.commands.size() + 1);
        EXPECT_EQ(run.out.rfind(console_start() + kPrompt, 0), 0u);
        EXPECT_EQ(run.out.substr(run.out.size() - kPrompt.size()), kPrompt);
    }
}

TEST(Console, ShellOutputStandsBetweenThePrompts)
{
    ConsoleRun run = run_console({"help\n\necho one two\nprofile\nmac\nhooks\nswitch\nbogus  \r\n"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, console_start() + kPrompt +
                           "Commands of the emulated switch library:\n"
                           "  help     this list\n"
                           "  profile  the profile pairs read at initialise\n"
                           "  mac      the source MAC address the switch was given\n"
                           "  hooks    the notification hooks the switch holds\n"
                           "  switch   the switch id\n"
                           "  echo     print the rest of the line\n" +
                           kPrompt + kPrompt + "one two\n" + kPrompt + "SAI_INIT_CONFIG_FILE=config.bcm\n" + kPrompt +
                           "Source MAC address 11:22:33:44:55:66\n" + kPrompt +
                           "switch_state_change  held\n"
                           "shutdown_request     held\n"
                           "fdb_event            held\n"
                           "port_state_change    held\n" +
                           kPrompt + "Switch id 0x21000000000000\n" + kPrompt + "Unknown command: bogus\n" + kPrompt);
}

TEST(Console, LibraryWithoutShellAnswersEveryLine)
{
    ConsoleOptions options{"help\n\necho x"};
    options.library_dir = SAI_EMULATOR_WITHOUT_SHELL_DIR;
    ConsoleRun run = run_console(options);
    const std::string ignored = "No diagnostic shell in the switch library: line ignored\n";
    EXPECT_EQ(run.out, console_start() + kPrompt + ignored + kPrompt + ignored + kPrompt + ignored + kPrompt);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.trace, kBringUpTrace);
}

TEST(Console, BringUpStatusesShowInTheResultLine)
{
    struct Case {
        const char *name;
        std::vector<std::string> env;
        int query_status;
        int create_status;
        bool create_called;
    };
    // clang-format off
    const Case cases[] = {
        {"create fails", {"SAI_EMULATOR_CREATE_STATUS=-2"}, 0, -2, true},
        {"initialise fails unseen", {"SAI_EMULATOR_INIT_STATUS=-1"}, 0, 0, true},
        {"query fails", {"SAI_EMULATOR_QUERY_STATUS=-2"}, -2, -2, false},
        {"query succeeds with no table", {"SAI_EMULATOR_SWITCH_TABLE=null"}, 0, -1, false},
        {"table without create_switch", {"SAI_EMULATOR_SWITCH_TABLE=no-create"}, 0, -1, false},
        {"initialise and create fail", {"SAI_EMULATOR_INIT_STATUS=-1", "SAI_EMULATOR_CREATE_STATUS=-2"}, 0, -2, true},
        {"initialise and query fail", {"SAI_EMULATOR_INIT_STATUS=-1", "SAI_EMULATOR_QUERY_STATUS=-1"}, -1, -1, false},
        {"query and create fail", {"SAI_EMULATOR_QUERY_STATUS=-2", "SAI_EMULATOR_CREATE_STATUS=-2"}, -2, -2, false},
        {"all three fail",
         {"SAI_EMULATOR_INIT_STATUS=-1", "SAI_EMULATOR_QUERY_STATUS=-2", "SAI_EMULATOR_CREATE_STATUS=-1"}, -2, -2, false},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleRun run = run_console({"echo still here\n", c.env});
        EXPECT_EQ(run.out, console_start(c.query_status, c.create_status) + kPrompt + "still here\n" + kPrompt);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(trace_has(run, "create_switch attr_count=6"), c.create_called);
        EXPECT_FALSE(trace_has(run, "error:"));
    }
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Console, StandardStreamFaults)
{
    const std::string dir = make_temp_dir();
    // Stands in for the device node a vendor library opens while it initialises.
    const std::string device = dir + "/device";
    const std::string device_env = "SAI_EMULATOR_DEVICE=" + device;
    const std::string two_lines = "echo a\necho b\n";
    const std::string write_failed = "switch-console: standard output could not be written\n";
    struct Case {
        const char *name;
        ConsoleOptions options;
        std::string device_bytes; // what the device file holds before the run, and still after it
        int exit_status;          // -1: ended by signal_number
        int signal_number;
        std::string out;
        std::string err;
        std::vector<std::string> commands;
    };
    // One row a case reads better than one field a line.
    // clang-format off
    const Case cases[] = {
        // The device would take descriptor 0 and be read as commands; the console reads an empty input instead.
        {"standard input closed", {"", {device_env}, {}, SAI_EMULATOR_DIR, Stdin::closed},
         "echo from the device\n", 0, 0, console_start() + kPrompt, "", {}},
        {"standard input a directory", {"", {}, {}, SAI_EMULATOR_DIR, Stdin::path, Stdout::capture, dir},
         "", 1, 0, console_start() + kPrompt, "switch-console: standard input could not be read: Is a directory\n", {}},
        // The device would take descriptor 1 and have prompts written into it; they go to /dev/null.
        {"standard output closed", {two_lines, {device_env}, {}, SAI_EMULATOR_DIR, Stdin::pipe, Stdout::closed},
         "", 0, 0, "", "", {"echo a", "echo b"}},
        {"standard output full", {two_lines, {}, {}, SAI_EMULATOR_DIR, Stdin::pipe, Stdout::path, "/dev/full"},
         "", 1, 0, "", write_failed, {"echo a", "echo b"}},
        // As with any filter, a reader that goes away ends the console at its next write.
        {"output pipe without reader", {two_lines, {}, {}, SAI_EMULATOR_DIR, Stdin::pipe, Stdout::broken_pipe},
         "", -1, SIGPIPE, "", "", {}},
        {"output pipe without reader, SIGPIPE ignored",
         {two_lines, {}, {}, SAI_EMULATOR_DIR, Stdin::pipe, Stdout::broken_pipe, "", true},
         "", 1, 0, "", write_failed, {"echo a", "echo b"}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(device, c.device_bytes);
        ConsoleRun run = run_console(c.options, 60);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_status, c.exit_status);
        EXPECT_EQ(run.signal, c.signal_number);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(shell_calls(run), shell_calls_of(c.commands));
        EXPECT_EQ(read_file(device), c.device_bytes);
    }
    unlink(device.c_str());
    rmdir(dir.c_str());
}

TEST(Console, ProfileReadersAndHooksOnLibraryThreads)
{
    ConsoleRun run = run_console({"profile\n", {"SAI_EMULATOR_THREADS=4"}});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, console_start() + kPrompt + "SAI_INIT_CONFIG_FILE=config.bcm\n" + kPrompt);
    EXPECT_TRUE(trace_has(run, "profile readers: 4 threads x 2000 rounds, 0 wrong"));
    EXPECT_TRUE(trace_has(run, "hooks fired from a library thread: 1000 rounds"));
    EXPECT_FALSE(trace_has(run, "error:"));
}

} // namespace
