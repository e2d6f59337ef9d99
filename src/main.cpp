// The program entry: the switch bring-up, then the console that hands each line of standard input to the diagnostic shell.
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "switch_bringup.h"
#include "switch_library.h"

namespace {

// Line copies are carved from blocks chained through their first bytes, newest first. Each line gets bytes of
// its own that stay valid and reachable for the rest of the process, since the shell may keep the pointer it
// was given, and memory grows by the lines' own bytes rather than by a heap chunk per line.
constexpr size_t kLineBlockSize = 64 * 1024;
char *gLineBlock = nullptr;
char *gLineFree = nullptr;
char *gLineEnd = nullptr;

char *line_buffer(size_t size)
{
    if (size > static_cast<size_t>(gLineEnd - gLineFree)) {
        size_t want = sizeof(char *) + size;
        if (want < size)
            return nullptr;
        if (want < kLineBlockSize)
            want = kLineBlockSize;
        char *block = static_cast<char *>(std::malloc(want));
        if (block == nullptr)
            return nullptr;
        std::memcpy(block, &gLineBlock, sizeof(char *));
        gLineBlock = block;
        gLineFree = block + sizeof(char *);
        gLineEnd = block + want;
    }
    char *buffer = gLineFree;
    gLineFree += size;
    return buffer;
}

} // namespace

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;

    boot();

    std::cout << std::endl
              << "Type Broadcom Diag commands; run \"bsh\" to enter BCMLT, run \"cint\" to enter CINT." << std::endl;

    int unit = 0;
    const std::string prompt = "BCM." + std::to_string(unit) + "> ";

    // The line read, kept across reads so that it only grows when a longer line comes.
    char *input = nullptr;
    size_t capacity = 0;

    for (;;) {
        std::cout << prompt << std::flush;

        ssize_t length = getline(&input, &capacity, stdin);
        if (length < 0)
            break;
        if (length > 0 && input[length - 1] == '\n')
            --length;

        if (sh_process_command == nullptr) {
            std::cout << "No diagnostic shell in the switch library: line ignored\n";
            continue;
        }

        // The shell sees the line up to its first NUL byte.
        size_t size = static_cast<size_t>(length);
        const void *nul = std::memchr(input, '\0', size);
        size_t kept = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - input) : size;
        char *sh_input = line_buffer(size + 1);
        if (sh_input == nullptr) {
            std::fprintf(stderr, "switch-console: no memory for a line of %zu bytes\n", size);
            return 1;
        }
        std::memcpy(sh_input, input, kept);
        sh_input[kept] = '\0';

        sh_process_command(unit, sh_input);
    }

    std::free(input);
    return 0;
}
