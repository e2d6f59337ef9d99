// SPDX-License-Identifier: Apache-2.0
// The console as the relay's child: started, written to, read from and waited for.
#include "console_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

#include "log.h"
#include "notify.h"
#include "router.h"

namespace relay {

namespace {

// Where the console finds its page and its control descriptor.
constexpr int kConsolePageFd = 3, kConsoleControlFd = 4;

} // namespace

// Sixteen bytes from the kernel's random source become 32 lowercase hex digits. Two digits are
// kept for each byte, so 0x0a gives "0a" and the length never varies. A failure other than an
// interruption ends the relay, so a caller never gets a partly random mark.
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

void keep_held(RelayNotes *notes, const char *bytes, size_t size)
{
    const uint64_t word = __atomic_load_n(&notes->held, __ATOMIC_ACQUIRE);
    const uint64_t slot = (word >> 32) & 1, other = slot ^ 1;
    // A prompt's start is far shorter than a slot; nothing longer is ever held.
    if ((size == 0 && (word & 0xffffffff) == 0) || size > sizeof(notes->held_slots[0]))
        return;
    std::memcpy(notes->held_slots[other], bytes, size);
    __atomic_store_n(&notes->held, other << 32 | size, __ATOMIC_RELEASE);
}

std::string kept_held(const RelayNotes *notes)
{
    const uint64_t word = __atomic_load_n(&notes->held, __ATOMIC_ACQUIRE);
    const size_t size = std::min<size_t>(word & 0xffffffff, sizeof(notes->held_slots[0]));
    return std::string(notes->held_slots[(word >> 32) & 1], size);
}

ConsoleChild start_console(const std::string &path, const std::string &mark, const ConsoleStart &how)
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
    set_writer(console.count, static_cast<uint64_t>(getpid()));
    // Only a console that can restart warm is given the descriptor that asks it to.
    if (!how.warm_boot_file.empty()) {
        console.control = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (console.control < 0)
            die(std::string("eventfd: ") + std::strerror(errno));
    }
    console.pid = fork();
    if (console.pid < 0)
        die(std::string("fork: ") + std::strerror(errno));
    if (console.pid == 0) {
        // Put the console in its own process group, so a ctrl-c meant for the relay won't reach it: the relay ends
        // it by closing its input.
        setpgid(0, 0);
        // Not the mask this relay runs with: it blocks the signals it takes through its descriptor, and a relay that
        // replaced itself was started with them blocked, which a console must never inherit (it could not be
        // interrupted or stopped).
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (dup2(to[0], 0) < 0 || dup2(from[1], 1) < 0)
            _exit(127);
        // The page and the control at numbers of their own, kept across exec, and nothing else but the standard
        // three: whatever this relay was handed at its start or carried across a replacement stays with it.
        const int page_copy = fcntl(page, F_DUPFD_CLOEXEC, 5);
        const int control_copy = console.control >= 0 ? fcntl(console.control, F_DUPFD_CLOEXEC, 5) : -1;
        if (page_copy < 0 || dup2(page_copy, kConsolePageFd) < 0)
            _exit(127);
        if (console.control >= 0 && (control_copy < 0 || dup2(control_copy, kConsoleControlFd) < 0))
            _exit(127);
        const unsigned first_closed = console.control >= 0 ? kConsoleControlFd + 1 : kConsoleControlFd;
        if (close_range(first_closed, ~0u, 0) != 0)
            for (long fd = first_closed, open_max = sysconf(_SC_OPEN_MAX); fd < open_max; ++fd)
                close(static_cast<int>(fd));
        setenv("SWITCH_CONSOLE_PROMPT_MARK", mark.c_str(), 1);
        setenv(kInputCountVariable, std::to_string(kConsolePageFd).c_str(), 1);
        unsetenv(kControlVariable);
        unsetenv(kWarmBootFileVariable);
        unsetenv(kBootTypeVariable);
        if (console.control >= 0) {
            setenv(kControlVariable, std::to_string(kConsoleControlFd).c_str(), 1);
            setenv(kWarmBootFileVariable, how.warm_boot_file.c_str(), 1);
            setenv(kBootTypeVariable, how.warm ? "1" : "0", 1);
        }
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        std::string text = "switch-console-relay: cannot run " + path + ": " + std::strerror(errno) + "\n";
        if (write(STDERR_FILENO, text.data(), text.size()) < 0)
            _exit(127);
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    console.page = page;
    console.in = to[1];
    console.out = from[0];
    fcntl(console.in, F_SETFL, O_NONBLOCK);
    fcntl(console.out, F_SETFL, O_NONBLOCK);
    console.pidfd = static_cast<int>(syscall(SYS_pidfd_open, console.pid, 0));
    if (console.pidfd >= 0)
        fcntl(console.pidfd, F_SETFD, FD_CLOEXEC);
    console.notes = reinterpret_cast<RelayNotes *>(static_cast<char *>(mapped) + kRelayNotesAt);
    console.notes->whole = 0;
    console.notes->idle_at = kBusy;
    console.notes->console_since = now_utc_ms();
    std::snprintf(console.notes->mark, sizeof(console.notes->mark), "%s", mark.c_str());
    console.notes->warm = how.warm ? 1 : 0;
    return console;
}

namespace {

// Maps the count page of a console found again.
bool map_page(ConsoleChild *console)
{
    void *mapped = mmap(nullptr, kInputCountSize, PROT_READ | PROT_WRITE, MAP_SHARED, console->page, 0);
    if (mapped == MAP_FAILED)
        return false;
    console->count = static_cast<InputCount *>(mapped);
    set_writer(console->count, static_cast<uint64_t>(getpid()));
    console->notes = reinterpret_cast<RelayNotes *>(static_cast<char *>(mapped) + kRelayNotesAt);
    return true;
}

// The pid behind a pidfd, as the kernel reports it; -1 when it has ended or cannot be read.
pid_t pid_of(int pidfd)
{
    FILE *info = std::fopen(("/proc/self/fdinfo/" + std::to_string(pidfd)).c_str(), "r");
    if (info == nullptr)
        return -1;
    long pid = -1;
    char line[256];
    while (std::fgets(line, sizeof(line), info) != nullptr)
        if (std::sscanf(line, "Pid: %ld", &pid) == 1)
            break;
    std::fclose(info);
    // For a process that has ended the kernel writes "Pid: -1", which ends up here as -1, just
    // like a missing line.
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

const char *const kStoredNames[] = {"listener",     "console-in",  "console-out",
                                    "console-page", "console-pid", "console-control"};

} // namespace

ConsoleChild console_from_state(const ConsoleState &state)
{
    ConsoleChild console;
    console.pid = state.pid;
    console.in = state.in;
    console.out = state.out;
    console.page = state.page;
    console.pidfd = state.pidfd;
    console.own_child = state.own_child;
    console.control = state.control;
    for (int fd : {console.in, console.out, console.page, console.pidfd, console.control})
        if (fd >= 0)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (console.page >= 0 && !map_page(&console))
        die(std::string("mmap: ") + std::strerror(errno));
    return console;
}

ConsoleState console_state(const ConsoleChild &console)
{
    ConsoleState state;
    state.pid = console.pid;
    state.in = console.in;
    state.out = console.out;
    state.page = console.page;
    state.pidfd = console.pidfd;
    state.own_child = console.own_child;
    state.control = console.control;
    state.mark = console.notes != nullptr ? console.notes->mark : "";
    return state;
}

bool console_from_store(const std::map<std::string, int> &stored, ConsoleChild *console, std::string *why)
{
    for (const char *name : {"console-in", "console-out", "console-page", "console-pid"})
        if (stored.count(name) == 0) {
            *why = std::string("the service manager kept no ") + name + " (the console had ended)";
            return false;
        }
    ConsoleChild found;
    found.in = stored.at("console-in");
    found.out = stored.at("console-out");
    found.page = stored.at("console-page");
    found.pidfd = stored.at("console-pid");
    found.own_child = false;
    // A console kept by a relay before warm restarts were known has none; its kind of start is not known either.
    if (stored.count("console-control") != 0)
        found.control = stored.at("console-control");
    pollfd ended{found.pidfd, POLLIN, 0};
    found.pid = pid_of(found.pidfd);
    if (found.pid < 0 || poll(&ended, 1, 0) != 0) {
        *why = "the console had ended";
        return false;
    }
    if (!map_page(&found)) {
        *why = std::string("the count page cannot be mapped: ") + std::strerror(errno);
        return false;
    }
    found.notes->mark[sizeof(found.notes->mark) - 1] = '\0';
    fcntl(found.in, F_SETFL, O_NONBLOCK);
    fcntl(found.out, F_SETFL, O_NONBLOCK);
    *console = found;
    return true;
}

void store_console(const ConsoleChild &console, int listener)
{
    const int fds[] = {listener, console.in, console.out, console.page, console.pidfd, console.control};
    for (size_t i = 0; i < sizeof(fds) / sizeof(fds[0]); ++i)
        if (fds[i] >= 0)
            store_descriptor(kStoredNames[i], fds[i]);
}

void unstore_console()
{
    for (const char *name : kStoredNames)
        remove_stored_descriptor(name);
}

void release_console(ConsoleChild *console)
{
    for (const char *name : kStoredNames)
        if (std::strcmp(name, "listener") != 0)
            remove_stored_descriptor(name);
    for (int fd : {console->in, console->out, console->page, console->pidfd, console->control})
        if (fd >= 0)
            close(fd);
    if (console->count != nullptr)
        munmap(console->count, kInputCountSize);
    *console = ConsoleChild();
}

namespace {

ConsoleControl *control_of(const ConsoleChild &console)
{
    return reinterpret_cast<ConsoleControl *>(reinterpret_cast<char *>(console.count) + kConsoleControlAt);
}

} // namespace

bool console_shuts_down_warm(const ConsoleChild &console)
{
    return console.control >= 0 && console.count != nullptr &&
           __atomic_load_n(&control_of(console)->knows, __ATOMIC_SEQ_CST) == 1;
}

void ask_warm_shutdown(const ConsoleChild &console)
{
    __atomic_add_fetch(&control_of(console)->asked, 1, __ATOMIC_SEQ_CST);
    const uint64_t one = 1;
    while (write(console.control, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

bool console_answer(const ConsoleChild &console, Shutdown *outcome, long long *status, std::string *step)
{
    ConsoleControl *control = control_of(console);
    const uint64_t asked = __atomic_load_n(&control->asked, __ATOMIC_SEQ_CST);
    if (asked == 0 || __atomic_load_n(&control->answered, __ATOMIC_SEQ_CST) != asked)
        return false;
    *outcome = control->outcome;
    *status = control->status;
    control->step[sizeof(control->step) - 1] = '\0';
    *step = control->step;
    return true;
}

std::string replaced_on_disk(const ConsoleChild &console)
{
    std::string replaced;
    char program[4096];
    const std::string proc = "/proc/" + std::to_string(console.pid);
    const ssize_t n = readlink((proc + "/exe").c_str(), program, sizeof(program) - 1);
    const std::string exe = n > 0 ? std::string(program, static_cast<size_t>(n)) : "";
    const std::string deleted = " (deleted)";
    auto was_deleted = [&deleted](const std::string &path) {
        return path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0;
    };
    if (was_deleted(exe))
        replaced = "program " + exe.substr(0, exe.size() - deleted.size());
    FILE *maps = std::fopen((proc + "/maps").c_str(), "r");
    if (maps == nullptr)
        return replaced;
    std::set<std::string> seen;
    char line[4608];
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        const size_t path_at = text.find('/');
        if (path_at == std::string::npos || !was_deleted(text))
            continue;
        const std::string path = text.substr(path_at, text.size() - path_at - deleted.size());
        if (path == exe.substr(0, exe.size() - deleted.size()) || path.find(".so") == std::string::npos ||
            !seen.insert(path).second)
            continue;
        replaced += (replaced.empty() ? "" : ", ") + std::string("library ") + path;
    }
    std::fclose(maps);
    return replaced;
}

// With 120 bytes written, whole at 120 and an even sequence, idle_at 120 gives idle and idle_at 90
// gives busy. With whole at 100, or a sequence of 7, the answer is cut_in_line whatever idle_at
// says.
Found found_console(uint64_t written, uint64_t whole, uint64_t idle_at, uint64_t sequence)
{
    // A write in flight when the relay died, or bytes written after the last line's end: a line was cut.
    if (sequence % 2 != 0 || whole != written)
        return Found::cut_in_line;
    return idle_at == written ? Found::idle : Found::busy;
}

void close_console_input(ConsoleChild &console, Router &router)
{
    // The service manager's copy would keep the console's input open.
    unstore_console();
    if (console.in >= 0)
        close(console.in);
    console.in = -1;
    router.input_closed();
}

// Writes until the router has nothing pending, the pipe is full, or the input had to be closed.
// What a full pipe did not take stays with the router for the next call.
void write_console(ConsoleChild &console, Router &router)
{
    while (console.in >= 0 && router.input_pending()) {
        const std::string &input = router.input();
        // The console counts only while no write is in flight, so that what it says was written is exact.
        console.notes->idle_at = kBusy;
        begin_write(console.count);
        ssize_t n = write(console.in, input.data() + router.input_at(), input.size() - router.input_at());
        // Called after a failed write as well, with 0 bytes, because a write left open would look
        // to found_console like one cut short.
        end_write(console.count, n > 0 ? static_cast<uint64_t>(n) : 0);
        // The last byte taken decides: from position 10 with 5 bytes taken it is byte 14. If a
        // write ends inside a line, whole keeps its older value even when complete lines came
        // before. This comes before router.written, while input_at still belongs to this write.
        if (n > 0 && input[router.input_at() + static_cast<size_t>(n) - 1] == '\n')
            console.notes->whole = read_written(console.count);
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

// Bytes in the pipe that the console has not read yet. A closed input or a failed query also gives
// 0.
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
    // At most 64 reads of 65536 bytes, 4 MiB a call, so a console that prints without pause cannot
    // keep the relay from its other work.
    for (int rounds = 0; rounds < 64; ++rounds) {
        ssize_t n = read(console.out, chunk, sizeof(chunk));
        if (n > 0) {
            router.console_output(chunk, static_cast<size_t>(n));
            // Less than asked for: the pipe held no more just now, and poll says when it does (or has ended).
            if (static_cast<size_t>(n) < sizeof(chunk))
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        // The output has ended, or reading failed for good; the other returns mean there may be
        // more later.
        return false;
    }
    return true;
}

bool console_catches(const ConsoleChild &console, int signal_number)
{
    FILE *status = std::fopen(("/proc/" + std::to_string(console.pid) + "/status").c_str(), "r");
    if (status == nullptr)
        return false;
    unsigned long long caught = 0;
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof(line), status) != nullptr)
        found = std::sscanf(line, "SigCgt: %llx", &caught) == 1;
    std::fclose(status);
    // SigCgt is a hex mask with signal n at bit n - 1. For a mask of 4002, signal 2 shifts by 1
    // and signal 15 by 14, and both find a set bit.
    return found && (caught >> (signal_number - 1) & 1) != 0;
}

bool signal_console(const ConsoleChild &console, int signal_number)
{
    // A pidfd stays tied to its process, while a bare pid may pass to another one after the
    // console is reaped.
    if (console.pidfd >= 0 && syscall(SYS_pidfd_send_signal, console.pidfd, signal_number, nullptr, 0) == 0)
        return true;
    // Where the kernel (or an emulator) has no pidfd signals, the console's own child's pid is safe to signal.
    return (console.pidfd < 0 || errno == ENOSYS) && console.own_child && console.pid > 0 &&
           kill(console.pid, signal_number) == 0;
}

void kill_console(const ConsoleChild &console)
{
    if (console.pidfd >= 0)
        syscall(SYS_pidfd_send_signal, console.pidfd, SIGKILL, nullptr, 0);
    else if (console.pid > 0)
        kill(console.pid, SIGKILL);
}

// Blocks until the console has ended. For the relay's own child it reaps it and returns the raw
// status from waitpid, to be taken apart with WIFEXITED and the like; for any other console the
// status cannot be had and -1 is returned.
int wait_console(const ConsoleChild &console)
{
    if (!console.own_child) {
        pollfd ended{console.pidfd, POLLIN, 0};
        while (console.pidfd >= 0 && poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        return -1;
    }
    int status = 0;
    while (waitpid(console.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace relay
