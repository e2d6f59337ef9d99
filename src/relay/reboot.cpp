// SPDX-License-Identifier: Apache-2.0
// The host's reboot asked of systemd through systemctl, run with nothing of the relay's but its environment. As root,
// systemctl asks the service manager itself over its private socket; "systemctl reboot" would ask logind first, which
// wants CAP_SYS_BOOT of the asker, and the unit's sandbox takes that from the relay so that no library reboots the
// host by itself.
#include "reboot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

extern char **environ;

namespace relay {

namespace {

long long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

bool kexec_kernel_loaded()
{
    std::ifstream loaded("/sys/kernel/kexec_loaded");
    int value = 0;
    return static_cast<bool>(loaded >> value) && value == 1;
}

std::string ask_reboot(const std::string &systemctl, bool kexec, long long timeout_ms)
{
    int said[2];
    if (pipe2(said, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, said[1], 1);
    posix_spawn_file_actions_adddup2(&actions, said[1], 2);
    // The relay takes its signals through a descriptor, blocked; systemctl gets the defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char *target = kexec ? "kexec.target" : "reboot.target";
    char *const argv[] = {const_cast<char *>("systemctl"),
                          const_cast<char *>("--no-block"),
                          const_cast<char *>("--job-mode=replace-irreversibly"),
                          const_cast<char *>("start"),
                          const_cast<char *>(target),
                          nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, systemctl.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(said[1]);
    if (spawned != 0) {
        close(said[0]);
        return systemctl + " cannot be run: " + std::strerror(spawned);
    }
    std::string output;
    const long long deadline = monotonic_ms() + timeout_ms;
    bool timed_out = false;
    for (;;) {
        const long long left = deadline - monotonic_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd fd{said[0], POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = read(said[0], chunk, sizeof(chunk));
        if (n > 0 && output.size() < 4096)
            output.append(chunk, static_cast<size_t>(n));
        else if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    close(said[0]);
    if (timed_out)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    for (char &c : output)
        if (c == '\n' || c == '\t')
            c = ' ';
    if (timed_out)
        return "systemctl start " + std::string(target) + " had not returned after " +
               std::to_string(timeout_ms / 1000) + " s, and was killed";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    const std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                              : "was ended by signal " + std::to_string(WTERMSIG(status));
    return "systemctl start " + std::string(target) + " " + how + (output.empty() ? "" : ": " + output);
}

} // namespace relay
