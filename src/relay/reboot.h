// SPDX-License-Identifier: Apache-2.0
// The host's reboot asked of systemd once the console has shut down warm, and what a kexec needs first.
#pragma once

#include <string>

namespace relay {

// Whether a kernel is loaded for kexec (/sys/kernel/kexec_loaded says 1).
bool kexec_kernel_loaded();

// Runs "SYSTEMCTL --no-block --job-mode=replace-irreversibly start reboot.target" (or kexec.target), as
// "systemctl reboot" does where there is no logind: systemd queues the reboot, which nothing then cancels, and
// systemctl returns. "" when systemd took it, else why not (what systemctl said, or how it ended), within timeout_ms.
std::string ask_reboot(const std::string &systemctl, bool kexec, long long timeout_ms);

} // namespace relay
