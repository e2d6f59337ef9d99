// The program entry: the switch bring-up, then the console that hands each line of standard input to the diagnostic
// shell.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "switch_bringup.h"
#include "switch_library.h"

// Under AddressSanitizer the unused part of a line block is poisoned, so a shell that reads past its line is
// caught although the line shares its heap block with others; elsewhere the macros do nothing.
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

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
        ASAN_POISON_MEMORY_REGION(gLineFree, want - sizeof(char *));
    }
    char *buffer = gLineFree;
    gLineFree += size;
    ASAN_UNPOISON_MEMORY_REGION(buffer, size);
    return buffer;
}

// A library that opens files or devices while it initialises would be handed the number of a closed standard
// descriptor: its file would then be read as commands, or have prompts written into it. /dev/null fills the gap.
void fill_closed_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;

    fill_closed_standard_descriptors();
    boot();

    std::cout << std::endl
              << "Type Broadcom Diag commands; run \"bsh\" to enter BCMLT, run \"cint\" to enter CINT." << std::endl;

    int unit = 0;
    const std::string prompt = "BCM." + std::to_string(unit) + "> ";

    // The line read, kept across reads so that it only grows when a longer line comes.
    char *input = nullptr;
    size_t capacity = 0;
    int read_error = 0;

    for (;;) {
        std::cout << prompt << std::flush;

        ssize_t length = getline(&input, &capacity, stdin);
        if (length < 0) {
            // getline reports a failed allocation without setting the stream's error flag, hence the feof test.
            if (!std::feof(stdin))
                read_error = errno != 0 ? errno : EIO;
            break;
        }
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

    // Lines that could not be read, or output that could not be written, are not a success.
    int exit_status = 0;
    if (read_error != 0) {
        std::fprintf(stderr, "switch-console: standard input could not be read: %s\n", std::strerror(read_error));
        exit_status = 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "switch-console: standard output could not be written\n");
        exit_status = 1;
    }
    return exit_status;
}
