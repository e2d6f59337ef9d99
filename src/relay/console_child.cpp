// SPDX-License-Identifier: Apache-2.0
// The console as the relay's child: started, written to, read from and waited for.
#include "console_child.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log.h"
#include "router.h"

namespace relay {

std::string fresh_mark()
{
    unsigned char random[16];
    size_t got = 0;
    while (got < sizeof(random)) {
        ssize_t n = getrandom(random + got, sizeof(random) - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            die(std::string("getrandom: ") + std::strerror(errno));
    }
    std::string mark;
    for (unsigned char byte : random) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", byte);
        mark += hex;
    }
    return mark;
}

ConsoleChild start_console(const std::string &path, const std::string &mark, const sigset_t &original_mask)
{
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
        die(std::string("pipe: ") + std::strerror(errno));
    ConsoleChild console;
    // The page is handed to the console alone: the descriptor is closed in the relay once it is mapped.
    int page = memfd_create("switch-console-input-count", MFD_CLOEXEC);
    if (page < 0 || ftruncate(page, kInputCountSize) != 0)
        die(std::string("memfd_create: ") + std::strerror(errno));
    void *mapped = mmap(nullptr, kInputCountSize, PROT_READ | PROT_WRITE, MAP_SHARED, page, 0);
    if (mapped == MAP_FAILED)
        die(std::string("mmap: ") + std::strerror(errno));
    console.count = static_cast<InputCount *>(mapped);
    console.pid = fork();
    if (console.pid < 0)
        die(std::string("fork: ") + std::strerror(errno));
    if (console.pid == 0) {
        // Put the console in its own process group, so a ctrl-c meant for the relay won't reach it: the relay ends
        // it by closing its input.
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (dup2(to[0], 0) < 0 || dup2(from[1], 1) < 0)
            _exit(127);
        // The page's descriptor is kept across exec, under the number the environment gives.
        int inherited = dup(page);
        if (inherited < 0)
            _exit(127);
        setenv("SWITCH_CONSOLE_PROMPT_MARK", mark.c_str(), 1);
        setenv(kInputCountVariable, std::to_string(inherited).c_str(), 1);
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        std::string text = "switch-console-relay: cannot run " + path + ": " + std::strerror(errno) + "\n";
        if (write(STDERR_FILENO, text.data(), text.size()) < 0)
            _exit(127);
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    close(page);
    console.in = to[1];
    console.out = from[0];
    fcntl(console.in, F_SETFL, O_NONBLOCK);
    fcntl(console.out, F_SETFL, O_NONBLOCK);
    return console;
}

void close_console_input(ConsoleChild &console, Router &router)
{
    if (console.in >= 0)
        close(console.in);
    console.in = -1;
    router.input_closed();
}

void write_console(ConsoleChild &console, Router &router)
{
    while (console.in >= 0 && router.input_pending()) {
        const std::string &input = router.input();
        // The console counts only while no write is in flight, so that what it says was written is exact.
        begin_write(console.count);
        ssize_t n = write(console.in, input.data() + router.input_at(), input.size() - router.input_at());
        end_write(console.count, n > 0 ? static_cast<uint64_t>(n) : 0);
        if (n > 0)
            router.written(static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == EAGAIN)
            break;
        else
            close_console_input(console, router);
    }
}

size_t console_queued(const ConsoleChild &console)
{
    int queued = 0;
    if (console.in < 0 || ioctl(console.in, FIONREAD, &queued) != 0)
        return 0;
    return static_cast<size_t>(queued);
}

bool read_console(const ConsoleChild &console, Router &router)
{
    char chunk[1 << 16];
    for (int rounds = 0; rounds < 64; ++rounds) {
        ssize_t n = read(console.out, chunk, sizeof(chunk));
        if (n > 0) {
            router.console_output(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        return false;
    }
    return true;
}

int wait_console(const ConsoleChild &console)
{
    int status = 0;
    while (waitpid(console.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace relay
