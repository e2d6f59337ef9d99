// SPDX-License-Identifier: Apache-2.0
// libFuzzer harness over the console's line handling: the bytes given as standard input must reach the shell as exactly
// the lines of the line rule, on unit 0, each after its prompt.
//
// The harness runs the console's prompt loop with standard input fed from memory; the bring-up is tested elsewhere,
// and here the shell records what it receives.
#include "console_io.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../line_model.h"

namespace {
std::vector<std::string> gCommands;
bool gWrongUnit = false;

std::string captured_output()
{
    std::fflush(stdout);
    std::string bytes;
    char chunk[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(1, chunk, sizeof(chunk), at);
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    return bytes;
}

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "console_fuzzer: %s\n", what);
        std::abort();
    }
}
} // namespace

extern "C" int sh_process_command(int unit, char *cmd)
{
    if (unit != 0)
        gWrongUnit = true;
    gCommands.emplace_back(cmd);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The console's output goes to a memory file that each run reads back and empties; libFuzzer keeps stderr.
    int out = memfd_create("console-output", 0);
    if (out < 0 || dup2(out, 1) < 0)
        std::abort();
    close(out);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    FILE *in = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r") : std::fopen("/dev/null", "r");
    check(in != nullptr, "cannot open the input");
    FILE *saved = stdin;
    stdin = in;
    gCommands.clear();
    gWrongUnit = false;
    check(ftruncate(1, 0) == 0 && lseek(1, 0, SEEK_SET) == 0, "cannot empty the output");

    gOutputLost = false;
    int status = console_loop(0);

    std::string output = captured_output();
    stdin = saved;
    std::fclose(in);
    release_line_copies();

    const std::vector<std::string> expected = expected_commands(input);
    std::string expected_output;
    for (size_t i = 0; i <= expected.size(); ++i)
        expected_output += "BCM.0> ";

    check(status == 0, "the console loop reported a read error");
    check(!gOutputLost, "the console lost output");
    check(!gWrongUnit, "a line reached a unit other than 0");
    check(gCommands == expected, "the shell did not receive exactly the lines of the input");
    check(output == expected_output, "the output is not one prompt per line and one more");
    return 0;
}
