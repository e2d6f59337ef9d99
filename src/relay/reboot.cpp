// SPDX-License-Identifier: Apache-2.0
// The host's reboot asked of systemd through systemctl, run with nothing of the relay's but its environment. As root,
// systemctl asks the service manager itself over its private socket; "systemctl reboot" would ask logind first, which
// wants CAP_SYS_BOOT of the asker, and the unit's sandbox takes that from the relay so that no library reboots the
// host by itself.
#include "reboot.h"

#include <sys/wait.h>

#include <fstream>

#include "program_run.h"

namespace relay {

bool kexec_kernel_loaded()
{
    std::ifstream loaded("/sys/kernel/kexec_loaded");
    int value = 0;
    return static_cast<bool>(loaded >> value) && value == 1;
}

std::string ask_reboot(const std::string &systemctl, bool kexec, long long timeout_ms)
{
    const std::string target = kexec ? "kexec.target" : "reboot.target";
    const ProgramRun run =
        run_program(systemctl, {"--no-block", "--job-mode=replace-irreversibly", "start", target}, timeout_ms);
    if (!run.failed.empty())
        return systemctl + " cannot be run: " + run.failed;
    if (run.timed_out)
        return "systemctl start " + target + " had not returned after " + std::to_string(timeout_ms / 1000) +
               " s, and was killed";
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        return "";
    std::string said = run.said;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
        said.pop_back();
    for (char &c : said)
        if (c == '\n' || c == '\t')
            c = ' ';
    const std::string how = WIFEXITED(run.status) ? "exited with status " + std::to_string(WEXITSTATUS(run.status))
                                                  : "was ended by signal " + std::to_string(WTERMSIG(run.status));
    return "systemctl start " + target + " " + how + (said.empty() ? "" : ": " + said);
}

} // namespace relay
