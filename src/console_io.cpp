// SPDX-License-Identifier: Apache-2.0
// The console's input and output: lines read whole and prompts written whole whatever signals or passing failures
// come in between, the prompt loop that hands each line to the diagnostic shell, and the filling of closed standard
// descriptors.
#include "console_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "protocol/console_control.h"
#include "protocol/input_count.h"
#include "switch_library.h"

// Under AddressSanitizer the unused part of a line block is poisoned, so a shell that reads past its line is
// caught although the line shares its heap block with others; elsewhere the macros do nothing.
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

bool gStdoutClosedAtStart = false;
bool gOutputLost = false;

namespace {

char gPromptMark[65];
size_t gPromptMarkSize = 0;
// The relay's count of the bytes it wrote to standard input, and the relay itself, when it gave them.
relay::InputCount *gInputCount = nullptr;
pid_t gRelay = 0;
// The relay's event descriptor that asks for a warm shutdown, and whether it has asked since the loop last ended.
int gControlFd = -1;
bool gShutdownAsked = false;
// The loop's count of lines and the shell's last status carry on when it starts again after a refused shutdown.
unsigned long long gLinesRead = 0;
std::string gLastStatus;

// Line copies are carved from blocks chained through their first bytes, newest first. Each line gets bytes of
// its own that stay valid and reachable for the rest of the process, since the shell may keep the pointer it
// was given, and memory grows by the lines' own bytes rather than by a heap chunk per line.
constexpr size_t kLineBlockSize = 64 * 1024;
char *gLineBlock = nullptr;
char *gLineFree = nullptr;
char *gLineEnd = nullptr;

char *line_buffer(size_t size)
{
    if (size > static_cast<size_t>(gLineEnd - gLineFree)) {
        size_t want = sizeof(char *) + size;
        if (want < size)
            return nullptr;
        if (want < kLineBlockSize)
            want = kLineBlockSize;
        char *block = static_cast<char *>(std::malloc(want));
        if (block == nullptr)
            return nullptr;
        std::memcpy(block, &gLineBlock, sizeof(char *));
        gLineBlock = block;
        gLineFree = block + sizeof(char *);
        gLineEnd = block + want;
        ASAN_POISON_MEMORY_REGION(gLineFree, want - sizeof(char *));
    }
    char *buffer = gLineFree;
    gLineFree += size;
    ASAN_UNPOISON_MEMORY_REGION(buffer, size);
    return buffer;
}

// Reads one line of standard input into *line without its newline and returns its length, or -1 when no line is
// left: at end of input with *error 0, or after a read error with *error set. A signal that interrupts the read
// (a library's timer without SA_RESTART) neither ends the line nor the input: reading goes on where it stopped. A
// line cut short by a real error is not handed on.
ssize_t read_line(char **line, size_t *capacity, int *error)
{
    *error = 0;
    errno = 0;
    ssize_t length = getline(line, capacity, stdin);
    if (length > 0 && (*line)[length - 1] == '\n')
        return length - 1;

    // The rare path: an interrupted read, the last line without a newline, end of input or an error.
    size_t have = length > 0 ? static_cast<size_t>(length) : 0;
    char *more = nullptr;
    size_t more_capacity = 0;
    for (;;) {
        if (std::ferror(stdin) && errno == EINTR) {
            std::clearerr(stdin);
            errno = 0;
            ssize_t got = getline(&more, &more_capacity, stdin);
            if (got > 0) {
                if (have + static_cast<size_t>(got) + 1 > *capacity) {
                    char *grown = static_cast<char *>(std::realloc(*line, have + static_cast<size_t>(got) + 1));
                    if (grown == nullptr) {
                        std::free(more);
                        *error = ENOMEM;
                        return -1;
                    }
                    *line = grown;
                    *capacity = have + static_cast<size_t>(got) + 1;
                }
                std::memcpy(*line + have, more, static_cast<size_t>(got) + 1);
                have += static_cast<size_t>(got);
                if ((*line)[have - 1] == '\n') {
                    std::free(more);
                    return static_cast<ssize_t>(have - 1);
                }
            }
            continue;
        }
        std::free(more);
        if (std::feof(stdin))
            return have > 0 ? static_cast<ssize_t>(have) : -1;
        // getline reports a failed allocation without setting the stream's error flag.
        *error = errno != 0 ? errno : EIO;
        return -1;
    }
}

} // namespace

void fill_closed_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (fd == 1)
            gStdoutClosedAtStart = true;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

namespace {

// The relay's page; its descriptor is closed, so that no library finds it.
void map_input_count(const char *text)
{
    char *end = nullptr;
    long fd = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || fd < 3 || fd > 1 << 20)
        return;
    void *page = mmap(nullptr, relay::kInputCountSize, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd), 0);
    close(static_cast<int>(fd));
    if (page == MAP_FAILED)
        return;
    gInputCount = static_cast<relay::InputCount *>(page);
    gRelay = getppid();
}

// The relay's event descriptor, kept under the number it came on and out of every program the console runs.
void take_control(const char *text)
{
    char *end = nullptr;
    long fd = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || fd < 3 || fd > 1 << 20 || fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0)
        return;
    gControlFd = static_cast<int>(fd);
}

} // namespace

void take_prompt_mark(char **envp)
{
    static const char kName[] = "SWITCH_CONSOLE_PROMPT_MARK=";
    const size_t count_name = std::strlen(relay::kInputCountVariable);
    const size_t control_name = std::strlen(relay::kControlVariable);
    // Before the C library's own start-up the environment is only the array the kernel gave, so the variables are
    // taken out of that array itself; every later reader of the environment starts from it.
    char **kept = envp;
    for (char **entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, relay::kInputCountVariable, count_name) == 0 && (*entry)[count_name] == '=') {
            map_input_count(*entry + count_name + 1);
            continue;
        }
        if (std::strncmp(*entry, relay::kControlVariable, control_name) == 0 && (*entry)[control_name] == '=') {
            take_control(*entry + control_name + 1);
            continue;
        }
        if (std::strncmp(*entry, kName, sizeof(kName) - 1) != 0) {
            *kept++ = *entry;
            continue;
        }
        const char *mark = *entry + sizeof(kName) - 1;
        size_t size = std::strlen(mark);
        bool printable = size >= 1 && size < sizeof(gPromptMark);
        for (size_t i = 0; printable && i < size; ++i)
            printable = mark[i] >= 0x20 && mark[i] < 0x7f;
        gPromptMarkSize = printable ? size : 0;
        if (printable)
            std::memcpy(gPromptMark, mark, size + 1);
    }
    if (kept != nullptr)
        *kept = nullptr;
}

void take_switch_lock(char **envp)
{
    static const char kName[] = "SWITCH_CONSOLE_LOCK=";
    const char *path = "/run/switch-console/console.lock";
    for (char **entry = envp; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp(*entry, kName, sizeof(kName) - 1) == 0)
            path = *entry + sizeof(kName) - 1;
    if (*path == '\0')
        return;
    // Kept open for the process's life, and by no program it starts. Only its owner may open it: a lock that any
    // user could open could be held by any user, keeping the service's console from bringing the switch up.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Only a lock folder that is not there (no service on this machine) lets the console go on without it: a lock
    // that is there and cannot be opened is another user's, whose console may hold the switch.
    if (fd < 0 && errno == ENOENT)
        return;
    if (fd < 0) {
        const std::string line = std::string("switch-console: cannot take the switch's lock ") + path + ": " +
                                 std::strerror(errno) +
                                 "; another user's console may hold the switch; not bringing it up\n";
        if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
            // Nowhere else to say it; the status says it.
        }
        _exit(1);
    }
    if (fchmod(fd, 0600) != 0) {
        // A file that is not ours to change is not ours to hold either; the lock below decides all the same.
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char holder[32] = {};
        ssize_t n = pread(fd, holder, sizeof(holder) - 1, 0);
        while (n > 0 && (holder[n - 1] == '\n' || holder[n - 1] == ' '))
            holder[--n] = '\0';
        std::string line = std::string("switch-console: the switch is held by the console with process id ") +
                           (n > 0 ? holder : "unknown") + " (" + path + "); not bringing it up a second time\n";
        if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
            // Nowhere else to say it; the status says it.
        }
        _exit(1);
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock holds all the same; only the message of a second console lacks the number.
    }
}

namespace {

// Waits a moment for a write of the relay's to be counted; gives up only once the relay that writes is gone, whose
// count nobody reads any more. That relay is the one the page names, which after a relay's death is no longer the
// console's parent; a relay that names none is the parent that started the console.
bool wait_for_relay(unsigned tries)
{
    if (tries < 1000) {
        sched_yield();
        return true;
    }
    timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
    const uint64_t writer = relay::read_writer(gInputCount);
    if (writer == 0)
        return getppid() == gRelay;
    return kill(static_cast<pid_t>(writer), 0) == 0 || errno == EPERM;
}

// Standard input under the relay: the pipe's bytes, read ahead as the stream would, handed to whoever reads the
// stream a line at a time, each line only if the relay has not withdrawn it (input_count.h), and counted as they
// go, so that a prompt says what was taken without asking the kernel.
struct GatedInput {
    char bytes[65536];
    size_t at = 0, end = 0; // read from the pipe, not yet handed on
    relay::Handing handing;
};
GatedInput *gGated = nullptr;

relay::ConsoleControl *shutdown_control()
{
    return reinterpret_cast<relay::ConsoleControl *>(reinterpret_cast<char *>(gInputCount) + relay::kConsoleControlAt);
}

// Between two lines, with nothing read ahead, the loop waits for input or for the relay's request, the input first:
// true when the relay asks for a warm shutdown and no input waits. An interrupted wait is the read's, read again.
bool shutdown_asked_between_lines(const GatedInput &in)
{
    if (gControlFd < 0 || in.handing.in_line)
        return false;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {gControlFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[0].revents != 0 || (fds[1].revents & POLLIN) == 0)
        return false;
    uint64_t asked = 0;
    if (read(gControlFd, &asked, sizeof(asked)) != static_cast<ssize_t>(sizeof(asked)))
        return false;
    return true;
}

ssize_t read_gated(void *, char *out, size_t size)
{
    GatedInput &in = *gGated;
    for (;;) {
        if (in.at == in.end) {
            // Ends the stream for now: the loop hands the request on, and reads on after a refusal.
            if (shutdown_asked_between_lines(in)) {
                gShutdownAsked = true;
                return 0;
            }
            const ssize_t n = read(STDIN_FILENO, in.bytes, sizeof(in.bytes));
            // At the end of input, or a failure the reader sees as the stream's (an interrupted read is read again).
            if (n <= 0)
                return n;
            in.at = 0;
            in.end = static_cast<size_t>(n);
        }
        size_t dropped = 0;
        const size_t given =
            relay::hand_on(&in.handing, &gInputCount->gate, in.bytes + in.at, in.end - in.at, size, &dropped);
        in.at += dropped;
        if (given > 0) {
            std::memcpy(out, in.bytes + in.at, given);
            in.at += given;
            return static_cast<ssize_t>(given);
        }
    }
}

// Standard input becomes the gated stream. Its descriptor stays 0 to a library that asks: one that polls it or asks
// whether it is a terminal is told what it was told before.
void gate_standard_input()
{
    static GatedInput input;
    cookie_io_functions_t functions{};
    functions.read = read_gated;
    FILE *gated = fopencookie(nullptr, "r", functions);
    if (gated == nullptr)
        return;
    gGated = &input;
    gated->_fileno = STDIN_FILENO;
    stdin = gated;
    __atomic_store_n(&gInputCount->gated, 1, __ATOMIC_SEQ_CST);
    if (gControlFd >= 0)
        __atomic_store_n(&shutdown_control()->knows, 1, __ATOMIC_SEQ_CST);
}

// Workaround: stdio has no call that says how many bytes a stream holds read ahead; glibc's FILE shows them, in the
// area pushed back into it (by ungetc) and in its main area behind that.
constexpr int kReadingPushedBack = 0x100; // glibc's _IO_IN_BACKUP

long long stream_held(FILE *stream)
{
    long long held = stream->_IO_read_end - stream->_IO_read_ptr;
    if ((stream->_flags & kReadingPushedBack) != 0)
        held += stream->_IO_save_end - stream->_IO_save_base;
    return held;
}

// The prompt followed by the mark, what the relay needs to tell when its lines have all been taken, and what the
// shell returned for the line the loop ran last ("" before the first, "n" for a line no shell was there to run).
std::string marked_prompt(const std::string &prompt, unsigned long long lines_read, const std::string &status)
{
    // A library's thread that reads standard input does so under the stream's lock, as the stream and its
    // handing on are read here.
    flockfile(stdin);
    const long long held = stream_held(stdin);
    const long long handed = gGated != nullptr ? static_cast<long long>(gGated->handing.offset) : 0;
    funlockfile(stdin);
    uint64_t written = 0;
    long long unread = -1;
    if (gGated != nullptr) {
        // The bytes taken are those handed on (or dropped, withdrawn) less those the stream still holds; the relay's
        // total is read whole.
        long long none = 0;
        relay::read_count(
            gInputCount, [] { return 0LL; }, wait_for_relay, &written, &none);
        unread = static_cast<long long>(written) - handed + held;
    } else {
        auto not_taken = [held] {
            int queued = 0;
            if (ioctl(STDIN_FILENO, FIONREAD, &queued) != 0)
                queued = 0;
            return static_cast<long long>(queued) + held;
        };
        if (gInputCount == nullptr)
            unread = not_taken();
        else
            relay::read_count(gInputCount, not_taken, wait_for_relay, &written, &unread);
    }
    return prompt + std::string(gPromptMark, gPromptMarkSize) + std::to_string(lines_read) + "," +
           std::to_string(unread) + "," + std::to_string(written) + "," + status + ";";
}

} // namespace

void write_out(const char *bytes, size_t size)
{
    // Holding the stream's lock keeps a library thread's printf from landing between the flush and the write.
    flockfile(stdout);
    if (fflush_unlocked(stdout) != 0)
        gOutputLost = true;
    while (size > 0) {
        ssize_t written = write(STDOUT_FILENO, bytes, size);
        if (written > 0) {
            bytes += written;
            size -= static_cast<size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            gOutputLost = true;
            break;
        }
    }
    funlockfile(stdout);
}

int console_loop(int unit)
{
    const std::string prompt = "BCM." + std::to_string(unit) + "> ";
    static const char kNoShell[] = "No diagnostic shell in the switch library: line ignored\n";

    // The line read, kept across reads so that it only grows when a longer line comes.
    char *input = nullptr;
    size_t capacity = 0;
    int read_error = 0;
    unsigned long long &lines_read = gLinesRead;
    std::string &status = gLastStatus; // what the shell returned for the last line, as the mark gives it

    if (gInputCount != nullptr && gPromptMarkSize != 0 && gGated == nullptr)
        gate_standard_input();
    // After a refused shutdown the stream reads on where it stopped.
    std::clearerr(stdin);
    for (;;) {
        if (gPromptMarkSize == 0) {
            write_out(prompt.data(), prompt.size());
        } else {
            const std::string marked = marked_prompt(prompt, lines_read, status);
            write_out(marked.data(), marked.size());
        }

        ssize_t length = read_line(&input, &capacity, &read_error);
        if (length < 0)
            break;
        ++lines_read;

        if (sh_process_command == nullptr) {
            write_out(kNoShell, sizeof(kNoShell) - 1);
            status = "n";
            continue;
        }

        // The shell sees the line up to its first NUL byte.
        size_t size = static_cast<size_t>(length);
        const void *nul = std::memchr(input, '\0', size);
        size_t kept = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - input) : size;
        char *sh_input = line_buffer(size + 1);
        if (sh_input == nullptr) {
            std::fprintf(stderr, "switch-console: no memory for a line of %zu bytes\n", size);
            std::exit(1);
        }
        std::memcpy(sh_input, input, kept);
        sh_input[kept] = '\0';

        const int returned = sh_process_command(unit, sh_input);
        if (gPromptMarkSize != 0)
            status = std::to_string(returned);
    }

    std::free(input);
    return read_error;
}

bool take_shutdown_request()
{
    const bool asked = gShutdownAsked;
    gShutdownAsked = false;
    return asked;
}

void answer_shutdown_request(relay::Shutdown outcome, long long status, const char *step)
{
    if (gInputCount != nullptr)
        relay::answer_shutdown(shutdown_control(), outcome, status, step);
}

void release_line_copies()
{
    while (gLineBlock != nullptr) {
        char *previous;
        std::memcpy(&previous, gLineBlock, sizeof(previous));
        std::free(gLineBlock);
        gLineBlock = previous;
    }
    gLineFree = gLineEnd = nullptr;
}
