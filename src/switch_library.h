// SPDX-License-Identifier: Apache-2.0
// Everything switch-console uses from the switch library: the SAI API, given C linkage here and nowhere else, and the
// diagnostic shell entry that the SAI headers do not declare.
#pragma once

extern "C" {
#include <sai.h>
}

// Weak, so that the program still loads beside a library that has no diagnostic shell; its address is then null.
extern "C" int sh_process_command(int unit, char *cmd) __attribute__((weak));

// Weak too: a library without it still loads, and a warm shutdown then says that it has none.
extern "C" sai_status_t sai_api_uninitialize(void) __attribute__((weak));
