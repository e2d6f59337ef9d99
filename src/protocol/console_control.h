// SPDX-License-Identifier: Apache-2.0
// How the relay asks its console to shut down warm, and how the console answers: an event descriptor that wakes the
// console where it waits for its next line, and words on the count page (input_count.h) that say what was asked and
// what came of it. Never a line of input: no client's line can ask it.
#pragma once

#include <cstdint>

namespace relay {

// The environment variable naming the console's copy of the event descriptor, and the relay's setting for the
// library's warm-boot file and the kind of start it asks for ("1" warm, "0" cold).
constexpr const char *kControlVariable = "SWITCH_CONSOLE_CONTROL_FD";
constexpr const char *kWarmBootFileVariable = "SWITCH_CONSOLE_WARM_BOOT_FILE";
constexpr const char *kBootTypeVariable = "SWITCH_CONSOLE_BOOT_TYPE";

// The console's exit status after a warm start that did not bring the switch up: the relay starts it again cold.
constexpr int kWarmStartFailed = 75;

// Where the words stand on the count page: after the console's count, before the relay's notes.
constexpr unsigned kConsoleControlAt = 512;

// What came of a warm shutdown.
enum class Shutdown : uint64_t {
    none = 0,
    refused = 1, // a step before remove_switch failed: nothing was removed, and the console serves on
    removed = 2, // the switch was removed with its state written; the console exits 0, to be started warm
    failed = 3,  // a step from remove_switch on failed: the console exits 1, to be started cold
};

struct ConsoleControl {
    uint64_t knows;    // 1: the console shuts down warm when asked; said before its first prompt
    uint64_t asked;    // shutdowns the relay asked for, all told; raised before the descriptor is signalled
    uint64_t answered; // the asked count the console last answered, set after what follows
    Shutdown outcome;
    int64_t status; // the library's status at the step that decided
    char step[112]; // that step, as the relay reports it
};

// The console's answer, written before answered, so that a relay that sees the answered count reads it whole.
inline void answer_shutdown(ConsoleControl *control, Shutdown outcome, int64_t status, const char *step)
{
    control->outcome = outcome;
    control->status = status;
    unsigned i = 0;
    for (; step[i] != '\0' && i + 1 < sizeof(control->step); ++i)
        control->step[i] = step[i];
    control->step[i] = '\0';
    __atomic_store_n(&control->answered, __atomic_load_n(&control->asked, __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);
}

} // namespace relay
