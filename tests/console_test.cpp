// SPDX-License-Identifier: Apache-2.0
// Black-box tests of switch-console against the emulated switch library: what it prints, how it exits, and what reaches
// the library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "console_run.h"
#include "line_model.h"
#include "protocol/input_count.h"

namespace {

using namespace std::string_literals;

// The emulator's trace of a bring-up on a library that accepts everything.
const std::vector<std::string> kBringUpTrace = {
    "sai_api_initialize flags=0 services=set",
    "profile_get_value \"SAI_INIT_CONFIG_FILE\" -> \"config.bcm\"",
    "profile_get_next_value before restart -> -1",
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
        // A 100 MiB line takes minutes under ThreadSanitizer on a loaded machine.
        ConsoleRun run = run_console({c.input}, 600);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        // Compared whole but not printed whole: a failing 100 MiB case would print hundreds of megabytes.
        const std::vector<std::string> calls = shell_calls(run), expected = shell_calls_of(c.commands);
        EXPECT_TRUE(calls == expected) << calls.size() << " calls, " << expected.size() << " expected";
        // One prompt before each line and one more before the end of input.
        EXPECT_EQ(count_of(run.out, kPrompt), c.commands.size() + 1);
        EXPECT_EQ(run.out.rfind(console_start() + kPrompt, 0), 0u);
        EXPECT_EQ(run.out.substr(run.out.size() - kPrompt.size()), kPrompt);
    }
}

TEST(Console, ShellOutputStandsBetweenThePrompts)
{
    ConsoleRun run = run_console({"help\n\necho one two\nprofile\nmac\nhooks\nswitch\nbogus  \r\n"});
    EXPECT_EQ(run.exit_status, 0);
    // The shell keeps the lines it was given and writes into them; none may change after its call returned.
    EXPECT_FALSE(trace_has(run, "error:"));
    EXPECT_EQ(run.out, console_start() + kPrompt +
                           "Commands of the emulated switch library:\n"
                           "  help            this list\n"
                           "  profile         the profile pairs read at initialise\n"
                           "  mac             the source MAC address the switch was given\n"
                           "  hooks           the notification hooks the switch holds\n"
                           "  switch          the switch id\n"
                           "  ps              the status of the ports\n"
                           "  dataplane       since when the data plane forwards, and its cold and warm starts\n"
                           "  echo            print the rest of the line\n"
                           "  sleep MS [TEXT] wait MS milliseconds, then print TEXT\n"
                           "  fail-output     make standard output fail (writes end in ENOSPC)\n"
                           "  restore-output  give standard output back\n"
                           "  later MS TEXT   print TEXT in MS milliseconds, from a library thread\n"
                           "  flood MS [N]    print a numbered line every MS milliseconds (0: as fast as it can), N "
                           "lines or\n"
                           "                  without end, until interrupted\n"
                           "  getenv NAME     the value of an environment variable, as the library sees it\n"
                           "  bsh             a subshell that reads its own lines from standard input until exit\n" +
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
        // Every line is still handled, but all output went nowhere: that is no success.
        {"standard output closed", {two_lines, {device_env}, {}, SAI_EMULATOR_DIR, Stdin::pipe, Stdout::closed},
         "", 1, 0, "", "switch-console: standard output was closed\n", {"echo a", "echo b"}},
        {"standard output full", {two_lines, {}, {}, SAI_EMULATOR_DIR, Stdin::pipe, Stdout::path, "/dev/full"},
         "", 1, 0, "", write_failed, {"echo a", "echo b"}},
        // Nothing but the console's own prompts is written, so only its own write can see the failure.
        {"standard output full, prompts only", {"\n\n", {}, {}, SAI_EMULATOR_DIR, Stdin::pipe, Stdout::path, "/dev/full"},
         "", 1, 0, "", write_failed, {"", ""}},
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

TEST(Console, EachPromptIsOutBeforeTheNextLineIsRead)
{
    // Each line is sent only once its prompt has come through the pipe: a prompt left in a buffer stalls the run.
    ConsoleOptions options;
    options.stdout_to = Stdout::pipe;
    options.pieces = {{"echo one\n", 1}, {"mac\n", 2}, {"echo two", 3}};
    ConsoleRun run = run_console(options, 60);
    EXPECT_FALSE(run.prompt_timed_out);
    EXPECT_EQ(run.out, console_start() + kPrompt + "one\n" + kPrompt + "Source MAC address 11:22:33:44:55:66\n" +
                           kPrompt + "two\n" + kPrompt);
    EXPECT_EQ(run.exit_status, 0);
}

TEST(Console, LibraryTimerSignalsSplitNoLineAndEndNoSession)
{
    const std::string timer = "SAI_EMULATOR_TIMER_US=1000";
    {
        SCOPED_TRACE("a line whose second half comes 200 ms later, while the timer fires");
        ConsoleOptions options{"", {timer}};
        options.stdout_to = Stdout::pipe;
        options.pause_ms = 200;
        options.pieces = {{"echo ab", 1}, {"cd\n", 1}, {"echo e\n", 2}};
        ConsoleRun run = run_console(options, 60);
        EXPECT_FALSE(run.prompt_timed_out);
        EXPECT_EQ(shell_calls(run), shell_calls_of({"echo abcd", "echo e"}));
        EXPECT_EQ(run.out, console_start() + kPrompt + "abcd\n" + kPrompt + "e\n" + kPrompt);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_TRUE(trace_has(run, "timer signals: some"));
    }
    {
        // getline's first buffer is 120 bytes: the halves fill it to the last byte, and the terminating NUL needs
        // one more.
        SCOPED_TRACE("a line split by the timer whose halves fill the read buffer exactly");
        ConsoleOptions options{"", {timer}};
        options.stdout_to = Stdout::pipe;
        options.pause_ms = 200;
        const std::string first = "echo " + std::string(55, 'a'), second = std::string(59, 'b') + "\n";
        options.pieces = {{first, 1}, {second, 1}};
        ConsoleRun run = run_console(options, 60);
        EXPECT_FALSE(run.prompt_timed_out);
        EXPECT_EQ(shell_calls(run), shell_calls_of({first + second.substr(0, 59)}));
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_TRUE(trace_has(run, "timer signals: some"));
    }
    // 20,000 prompts into an output read slowly while the timer fires: every prompt whole, in order.
    struct SlowReader {
        const char *name;
        Stdout to;
        int pipe_size;
        size_t read_chunk;
        int read_pause_us;
    };
    const SlowReader readers[] = {
        // A terminal, unlike a pipe, takes part of a prompt when a signal comes while it is full.
        {"a terminal", Stdout::terminal, 0, 100, 50},
        // A pipe takes a prompt whole or not at all, but fills often when small.
        {"a small pipe", Stdout::pipe, 4096, 1024, 500},
    };
    for (const SlowReader &reader : readers) {
        SCOPED_TRACE(std::string("prompts into ") + reader.name + " that is read slowly, while the timer fires");
        ConsoleOptions options{std::string(20000, '\n'), {"SAI_EMULATOR_TIMER_US=200"}};
        options.stdout_to = reader.to;
        options.pipe_size = reader.pipe_size;
        options.read_chunk = reader.read_chunk;
        options.read_pause_us = reader.read_pause_us;
        ConsoleRun run = run_console(options, 120);
        std::string prompts;
        for (int i = 0; i <= 20000; ++i)
            prompts += kPrompt;
        EXPECT_TRUE(run.out == console_start() + prompts)
            << count_of(run.out, kPrompt) << " prompts, " << run.out.size() << " bytes";
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(shell_calls(run).size(), 20000u);
        EXPECT_TRUE(trace_has(run, "timer signals: some"));
    }
}

TEST(Console, OutputThatFailsForAWhileIsTriedAgainAndReportedAtTheEnd)
{
    ConsoleRun run = run_console({"echo a\nfail-output\necho lost\nrestore-output\necho b\n"});
    // The prompts and the shell's output while standard output failed are gone; everything after it is there.
    EXPECT_EQ(run.out, console_start() + kPrompt + "a\n" + kPrompt + kPrompt + "b\n" + kPrompt);
    EXPECT_EQ(run.err, "switch-console: standard output could not be written\n");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(shell_calls(run), shell_calls_of({"echo a", "fail-output", "echo lost", "restore-output", "echo b"}));
}

TEST(Console, FilesTheLibraryOpensAsItLoadsNeverTakeAStandardDescriptor)
{
    const std::string dir = make_temp_dir();
    const std::string load_file = dir + "/config", load_log = dir + "/log";
    const std::string config_bytes = "echo from the library's own file\n";
    struct Case {
        const char *name;
        Stdin stdin_from;
        Stdout stdout_to;
        Stderr stderr_to;
        int exit_status;
        std::vector<std::string> commands;
    };
    // clang-format off
    const Case cases[] = {
        {"standard input closed", Stdin::closed, Stdout::capture, Stderr::capture, 0, {}},
        {"standard output closed", Stdin::pipe, Stdout::closed, Stderr::capture, 1, {"echo a"}},
        // Nothing is said about a closed standard error: there is nowhere to say it.
        {"standard error closed", Stdin::pipe, Stdout::capture, Stderr::closed, 0, {"echo a"}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // valgrind reports on standard error and will not start without one.
        if (c.stderr_to == Stderr::closed && getenv("SWITCH_CONSOLE_WRAPPER") != nullptr)
            continue;
        write_file(load_file, config_bytes);
        unlink(load_log.c_str());
        ConsoleOptions options{"echo a\n",
                               {"SAI_EMULATOR_LOAD_FILE=" + load_file, "SAI_EMULATOR_LOAD_LOG=" + load_log}};
        options.stdin_from = c.stdin_from;
        options.stdout_to = c.stdout_to;
        options.stderr_to = c.stderr_to;
        ConsoleRun run = run_console(options, 60);
        EXPECT_EQ(run.exit_status, c.exit_status);
        EXPECT_EQ(shell_calls(run), shell_calls_of(c.commands));
        // The library's log holds its own lines and nothing of the console's.
        EXPECT_EQ(read_file(load_log), "sai emulator: loaded\nsai emulator: initialised\n");
        EXPECT_EQ(read_file(load_file), config_bytes);
        EXPECT_TRUE(trace_has(run, "load file " + load_file + " opened"));
        EXPECT_FALSE(trace_has(run, "error:"));
    }
    unlink(load_file.c_str());
    unlink(load_log.c_str());
    rmdir(dir.c_str());
}

TEST(Console, OutputLostAfterTheLastPromptStillFailsTheRun)
{
    // The reader goes away after the first prompt while a library thread prints; the console writes nothing more
    // of its own, so only the check at exit sees that the library's lines were lost.
    ConsoleOptions options{"", {"SAI_EMULATOR_PRINTER=2000"}};
    options.stdout_to = Stdout::pipe;
    options.ignore_sigpipe = true;
    options.close_output_at_prompts = 1;
    options.pause_ms = 500;
    options.pieces = {{"", 1}};
    ConsoleRun run = run_console(options, 60);
    EXPECT_EQ(run.err, "switch-console: standard output could not be written\n");
    EXPECT_EQ(run.exit_status, 1);
}

TEST(Console, NoMemoryForALineEndsTheRun)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer reserves far more address space than any limit this test could set";
#endif
    if (getenv("SWITCH_CONSOLE_WRAPPER") != nullptr || *SWITCH_CONSOLE_EMULATOR != '\0')
        GTEST_SKIP() << "a tool or emulator under which the console runs keeps its own address space";
    // Room for the 100 MiB line as read, not for its copy as well.
    ConsoleOptions options{"echo " + std::string(100 << 20, 'x') + "\n"};
    options.address_space_kib = 200000;
    ConsoleRun run = run_console(options, 120);
    EXPECT_EQ(run.err, "switch-console: no memory for a line of 104857605 bytes\n");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(shell_calls(run).empty());
}

TEST(Console, PromptMarkForTheRelay)
{
    // More input than stdio's buffer takes at once, so that after the first lines some of it is read ahead and the
    // rest still in the pipe.
    std::string input = "echo a\nno-such\ngetenv SWITCH_CONSOLE_PROMPT_MARK\n";
    std::string unmarked = console_start() + kPrompt + "a\n" + kPrompt + "Unknown command: no-such\n" + kPrompt +
                           "SWITCH_CONSOLE_PROMPT_MARK is not set\n";
    for (int i = 0; i < 60; ++i) {
        input += "echo " + std::string(100, 'f') + "\n";
        unmarked += kPrompt + std::string(100, 'f') + "\n";
    }
    unmarked += kPrompt;
    // A mark: each prompt is followed by it, the count and what the shell returned for the line before it; the
    // library never sees the variable.
    ConsoleRun marked = run_console({input, {"SWITCH_CONSOLE_PROMPT_MARK=m4rk"}});
    EXPECT_EQ(marked.exit_status, 0);
    const std::regex count("m4rk([0-9]+),([0-9]+),([0-9]+),(-?[0-9]+|n|);");
    std::vector<std::smatch> counts(std::sregex_iterator(marked.out.begin(), marked.out.end(), count),
                                    std::sregex_iterator());
    ASSERT_EQ(counts.size(), 64u) << marked.out;
    for (size_t i = 0; i < counts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(counts[i].prefix().str().substr(counts[i].prefix().length() - kPrompt.size()), kPrompt);
        EXPECT_EQ(std::stoull(counts[i][1]), i) << "lines read";
        // None before the first line; the unknown command's failure; every other line's success.
        EXPECT_EQ(counts[i][4], i == 0 ? "" : i == 2 ? "-1" : "0") << "the shell's status";
    }
    // A library without a shell ran no line.
    ConsoleOptions no_shell{"echo a\n", {"SWITCH_CONSOLE_PROMPT_MARK=m4rk"}};
    no_shell.library_dir = SAI_EMULATOR_WITHOUT_SHELL_DIR;
    ConsoleRun without = run_console(no_shell);
    EXPECT_NE(without.out.find("m4rk1,0,0,n;"), std::string::npos) << without.out;
    // What is unread counts the bytes read ahead and those still in the pipe alike.
    EXPECT_EQ(std::stoull(counts[1][2]), input.size() - 7);
    EXPECT_EQ(counts[63][2], "0");
    EXPECT_EQ(std::regex_replace(marked.out, count, ""), unmarked);

    // {value, why it is no mark}: taken out of the environment all the same, and the output is as without it.
    const std::vector<std::pair<std::string, const char *>> not_marks = {
        {"", "empty"},
        {std::string(65, 'm'), "longer than 64 bytes"},
        {"m\tk", "a control byte"},
    };
    for (const auto &[value, why] : not_marks) {
        SCOPED_TRACE(why);
        ConsoleRun run = run_console({input, {"SWITCH_CONSOLE_PROMPT_MARK=" + value}});
        EXPECT_EQ(run.out, unmarked);
        EXPECT_EQ(run.exit_status, 0);
    }
    // The longest mark there may be.
    ConsoleRun longest = run_console({"", {"SWITCH_CONSOLE_PROMPT_MARK=" + std::string(64, 'm')}});
    EXPECT_EQ(longest.out, console_start() + kPrompt + std::string(64, 'm') + "0,0,0,;");
}

// Reads the console's output until it holds text; false if it ends first.
bool read_until(int fd, std::string *out, const std::string &text)
{
    char chunk[4096];
    while (out->find(text) == std::string::npos) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            return false;
        out->append(chunk, static_cast<size_t>(n));
    }
    return true;
}

TEST(Console, ItsCountWaitsForTheRelayThePageNamesWhoeverItsParentIsSince)
{
    // The page as a relay hands it over, naming this process as the relay that writes to the console's input.
    const int page = memfd_create("count", 0);
    ASSERT_EQ(ftruncate(page, relay::kInputCountSize), 0);
    auto *count = static_cast<relay::InputCount *>(
        mmap(nullptr, relay::kInputCountSize, PROT_READ | PROT_WRITE, MAP_SHARED, page, 0));
    ASSERT_NE(count, MAP_FAILED);
    relay::set_writer(count, static_cast<uint64_t>(getpid()));
    int in[2], out[2], go[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC) | pipe2(out, O_CLOEXEC) | pipe2(go, O_CLOEXEC), 0);
    std::vector<std::string> env = emulator_environment(
        SAI_EMULATOR_DIR, {"SWITCH_CONSOLE_PROMPT_MARK=m4rk", "SWITCH_CONSOLE_INPUT_COUNT_FD=" + std::to_string(page)});
    std::vector<char *> envp = c_strings(env);
    // In a cross build, the console runs under the emulator.
    std::vector<std::string> args = emulated(SWITCH_CONSOLE_PATH);
    std::vector<char *> argv = c_strings(args);
    // The console is started by a parent of its own that goes once told, as a relay that died goes: the console's
    // parent is then another process.
    const pid_t parent = fork();
    if (parent == 0) {
        close(go[1]);
        if (fork() == 0) {
            if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0)
                _exit(127);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        // Only the console keeps its ends of the pipes, so that a console that could not run ends the output.
        close(in[0]);
        close(out[1]);
        char byte;
        _exit(read(go[0], &byte, 1) < 0 ? 1 : 0);
    }
    close(in[0]);
    close(out[1]);
    close(go[0]);
    std::string shown;
    ASSERT_TRUE(read_until(out[0], &shown, "m4rk0,0,0,;")) << shown;
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    // A write in flight: the sequence odd, the bytes in the pipe, the total without them yet. The console runs the
    // line and waits to count until the write has ended, though the relay is not its parent.
    relay::begin_write(count);
    ASSERT_EQ(write(in[1], "echo a\n", 7), 7);
    usleep(300000);
    pollfd ready{out[0], POLLIN, 0};
    if (poll(&ready, 1, 0) == 1) {
        char chunk[4096];
        const ssize_t n = read(out[0], chunk, sizeof(chunk));
        shown.append(chunk, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    EXPECT_EQ(shown.find("m4rk1,"), std::string::npos) << "counted while the write was in flight: " << shown;
    relay::end_write(count, 7);
    EXPECT_TRUE(read_until(out[0], &shown, "a\nBCM.0> m4rk1,0,7,0;")) << shown;
    close(in[1]);
    close(out[0]);
    close(page);
    munmap(count, relay::kInputCountSize);
}

TEST(Console, ProfileStaysReadableWhileTheProcessExits)
{
    ConsoleRun run = run_console({"profile\n", {"SAI_EMULATOR_EXIT_READER=1"}});
    EXPECT_EQ(run.out, console_start() + kPrompt + "SAI_INIT_CONFIG_FILE=config.bcm\n" + kPrompt);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(trace_has(run, "profile read after the host's exit-time clean-up"));
    EXPECT_FALSE(trace_has(run, "error:"));
}

TEST(Console, LibraryThreadPrintsWholeLinesBetweenThePrompts)
{
    ConsoleOptions options{"", {"SAI_EMULATOR_PRINTER=300"}};
    options.stdout_to = Stdout::pipe;
    options.pause_ms = 10;
    options.pieces = {{"echo a\n", 1}, {"echo b\n", 2}, {"echo c\n", 3}};
    ConsoleRun run = run_console(options, 60);
    EXPECT_FALSE(run.prompt_timed_out);
    EXPECT_EQ(run.exit_status, 0);
    // Taking every event line out leaves the console's output as it is without them.
    std::string rest = run.out;
    for (int line = 0; line < 300; ++line) {
        const std::string event = "sai emulator: link event " + std::to_string(line) + "\n";
        size_t at = rest.find(event);
        ASSERT_NE(at, std::string::npos) << event;
        rest.erase(at, event.size());
    }
    EXPECT_EQ(rest, console_start() + kPrompt + "a\n" + kPrompt + "b\n" + kPrompt + "c\n" + kPrompt);
}

} // namespace
