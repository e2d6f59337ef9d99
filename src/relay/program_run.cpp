// SPDX-License-Identifier: Apache-2.0
// A program run to its end by the relay, its words read through a pipe within a time.
#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace relay {

// Forks, runs the program with its output on a pipe, gathers what it says, then reaps it and
// returns the result. Callers should look at failed first, then timed_out, and only then at
// status, as ask_reboot does. A program that cannot be executed leaves failed empty, for the fork
// has succeeded by then: it shows as exit status 127 with the reason in said.
ProgramRun run_program(const std::string &path, const std::vector<std::string> &arguments, long long timeout_ms,
                       const char *unset_variable)
{
    ProgramRun run;
    std::vector<std::string> kept = arguments;
    kept.insert(kept.begin(), path);
    std::vector<char *> argv;
    // The pointers lead into the strings of kept, so kept must not change between here and execv.
    for (std::string &argument : kept)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        run.failed = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        run.failed = std::string("fork: ") + std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0)
            _exit(127);
        // The relay takes its signals through a descriptor, blocked; the program gets none blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Done after the fork, so the relay keeps the variable itself.
        if (unset_variable != nullptr)
            unsetenv(unset_variable);
        execv(argv[0], argv.data());
        const std::string why = "cannot run it: " + std::string(std::strerror(errno)) + "\n";
        if (write(1, why.data(), why.size()) < 0)
            _exit(127);
        _exit(127);
    }
    // Without this the relay would hold the pipe open itself and never read its end.
    close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            break;
        }
        pollfd readable{out[0], POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        char chunk[4096];
        ssize_t n = read(out[0], chunk, sizeof(chunk));
        // Once said holds 65536 bytes or more, further chunks are read and dropped, so that a
        // talkative program does not stall on a full pipe.
        if (n > 0 && run.said.size() < 65536)
            run.said.append(chunk, static_cast<size_t>(n));
        else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            break;
    }
    close(out[0]);
    // The kill comes before waitpid: until the child is reaped its number cannot pass to another
    // process.
    if (run.timed_out)
        kill(pid, SIGKILL);
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

} // namespace relay
