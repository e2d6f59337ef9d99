// SPDX-License-Identifier: Apache-2.0
// Tests of what every client is told, and what the relay exits with, as it ends with its console.
#include "relay/console_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A wait status as waitpid gives it.
int exited(int code)
{
    // The exit code is in the second byte and the signal in the low seven bits, so exited(3) is
    // 0x300, while the bare 9 in the killed case is an end by signal 9.
    return code << 8;
}

TEST(ConsoleEnd, EachWayTheConsoleEndsIsSaidAndExitedWith)
{
    // Follows the console's own ending in both stop cases, whether or not its exit status is
    // known.
    const std::string stopped = ", the relay stopped by signal 15 (systemctl stop or restart)";
    struct Case {
        const char *what;
        // In order: whether the wait status is known, that status, whether the relay was stopped,
        // whether a first prompt came, the stop's signal, the warm reboot's words, the console's
        // program.
        relay::ConsoleEnd end;
        // A signal gives 128 plus its number, so 9 gives 137; an unknown status gives 1, but 0
        // after a stop or for a warm reboot.
        int exit_status;
        std::string told;
    };
    // Status 127 is told as a program or library not found only when no prompt came before it.
    const std::vector<Case> cases = {
        {"exited 0", {true, exited(0), false, true, 0, "", "c"}, 0, "the console exited with status 0"},
        {"exited 3", {true, exited(3), false, true, 0, "", "c"}, 3, "the console exited with status 3"},
        {"killed", {true, 9, false, true, 0, "", "c"}, 137, "the console was ended by signal 9"},
        {"no program or library before the first prompt",
         {true, exited(127), false, false, 0, "", "/usr/bin/switch-console"},
         127,
         "the console could not be run (status 127): /usr/bin/switch-console or a library it needs, such as "
         "libsai.so.1, was not found"},
        {"127 from a console that was up",
         {true, exited(127), false, true, 0, "", "c"},
         127,
         "the console exited with status 127"},
        {"a stop", {true, exited(0), true, true, 15, "", "c"}, 0, "the console exited with status 0" + stopped},
        {"a stop of a console found again",
         {false, 0, true, true, 15, "", "c"},
         0,
         "the console ended as its input was closed" + stopped},
        {"a console found again that ended by itself",
         {false, 0, false, true, 0, "", "c"},
         1,
         "the console ended; its exit status is not known to this relay, which found it again after the relay that "
         "started it had gone"},
        {"a warm reboot systemd took",
         {false, 0, false, true, 0, "the switch goes down for a warm reboot", "c"},
         0,
         "the switch goes down for a warm reboot"},
    };
    for (const Case &c : cases) {
        // Names the case in a failure, as the EXPECTs let the loop run on.
        SCOPED_TRACE(c.what);
        const relay::ConsoleEndTold told = relay::console_end_told(c.end);
        EXPECT_EQ(told.exit_status, c.exit_status);
        EXPECT_EQ(told.what, c.told);
    }
}

} // namespace
