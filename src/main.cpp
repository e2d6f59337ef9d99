// SPDX-License-Identifier: Apache-2.0
// The program entry: the switch bring-up, then the console that hands each line of standard input to the diagnostic
// shell.
#include <cstdio>
#include <cstring>

#include "console_io.h"
#include "switch_bringup.h"

namespace {

void fill_before_libraries(int, char **, char **envp)
{
    fill_closed_standard_descriptors();
    take_switch_lock(envp);
    take_prompt_mark(envp);
}

} // namespace

// .preinit_array runs before the constructors of every shared library, so no file a library opens as it loads can
// take a closed standard descriptor's number, no library sees the relay's prompt mark, and a second console stops
// before the vendor library has touched the switch.
using PreinitFunction = void (*)(int, char **, char **);
__attribute__((section(".preinit_array"), used)) static PreinitFunction gFillAtStart = fill_before_libraries;

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;

    boot();
    // A warm start that did not bring the switch up goes no further: the relay that asked starts the console cold.
    if (warm_start_failed()) {
        std::fflush(stdout);
        std::fprintf(stderr, "switch-console: the warm start failed; a cold start brings the switch up\n");
        return relay::kWarmStartFailed;
    }

    static const char kBanner[] =
        "\nType Broadcom Diag commands; run \"bsh\" to enter BCMLT, run \"cint\" to enter CINT.\n";
    write_out(kBanner, sizeof(kBanner) - 1);

    int unit = 0;
    int read_error = 0;
    // The relay may ask for a warm shutdown where the loop waits for a line; a refused one leaves the console serving.
    for (;;) {
        read_error = console_loop(unit);
        if (!take_shutdown_request())
            break;
        long long status = 0;
        const char *step = "";
        const relay::Shutdown outcome = shutdown_warm(&status, &step);
        std::fflush(stdout);
        answer_shutdown_request(outcome, status, step);
        if (outcome == relay::Shutdown::removed)
            return 0;
        if (outcome == relay::Shutdown::failed) {
            std::fprintf(stderr, "switch-console: the warm shutdown failed: %s\n", step);
            return 1;
        }
    }

    // Lines that could not be read, or output that could not be written or went nowhere, are not a success.
    int exit_status = 0;
    if (read_error != 0) {
        std::fprintf(stderr, "switch-console: standard input could not be read: %s\n", std::strerror(read_error));
        exit_status = 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        gOutputLost = true;
    if (gStdoutClosedAtStart) {
        std::fprintf(stderr, "switch-console: standard output was closed\n");
        exit_status = 1;
    } else if (gOutputLost) {
        std::fprintf(stderr, "switch-console: standard output could not be written\n");
        exit_status = 1;
    }
    return exit_status;
}
