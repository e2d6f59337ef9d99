// Starts the tests' programs from a single-threaded process of the test's own, so that a test whose threads start
// clients all the time never forks itself while they run.
#include "spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <stdexcept>

extern char **environ;

namespace {

enum Kind : int { kStart = 1, kWaited = 2 };

// A request, followed (for kStart) by argv's and then envp's strings, each ending in NUL. Its descriptors, passed
// with it: the one the answers go to, then each stream given, in order, then the passed ones.
struct Header {
    int kind;
    int pid;
    int search_path;
    int listen_pid;
    int ignore_sigpipe;
    int run_as;
    long address_space_kib;
    int streams_given; // bit i: stream i is passed
    int passed;
    int argc;
    int envc;
};

constexpr size_t kMostRequest = 200 * 1024; // within a datagram socket's default buffer
constexpr int kMostDescriptors = 64;

bool write_all(int fd, const void *data, size_t size)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *data, size_t size)
{
    char *at = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// In the forked program: its streams, limits and user, then its program. Never returns.
[[noreturn]] void become(const Header &header, char **argv, std::vector<char *> &envp, const int *streams,
                         const std::vector<int> &passed, const sigset_t &original_mask)
{
    sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    signal(SIGPIPE, header.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    // Every descriptor received is above 2 (the spawner keeps 0, 1 and 2 open); the passed ones are moved out of
    // the way of 3 on first, so that no dup2 overwrites another's.
    std::vector<int> high;
    for (int fd : passed)
        high.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 3 + kMostDescriptors * 2));
    for (int i = 0; i < 3; ++i)
        if (streams[i] >= 0 ? dup2(streams[i], i) < 0 : close(i) != 0 && errno != EBADF)
            _exit(127);
    for (size_t i = 0; i < high.size(); ++i)
        if (high[i] < 0 || dup2(high[i], static_cast<int>(3 + i)) < 0)
            _exit(127);
    std::string own_pid = "LISTEN_PID=" + std::to_string(getpid());
    for (char *&entry : envp)
        if (header.listen_pid && entry != nullptr && std::strncmp(entry, "LISTEN_PID=", 11) == 0)
            entry = own_pid.data();
    if (header.address_space_kib > 0) {
        const rlim_t bytes = static_cast<rlim_t>(header.address_space_kib) * 1024;
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(127);
    }
    if (header.run_as >= 0) {
        // The program is opened while still root: the folders on its path may be closed to the other uid.
        int program = open(argv[0], O_RDONLY | O_CLOEXEC);
        if (program < 0 || setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(header.run_as)) != 0 ||
            setuid(static_cast<uid_t>(header.run_as)) != 0)
            _exit(126);
        fexecve(program, argv, envp.data());
        _exit(127);
    }
    if (header.search_path)
        execvpe(argv[0], argv, envp.data());
    else
        execve(argv[0], argv, envp.data());
    _exit(127);
}

// The count strings of a request's text, each ending in NUL; empty when the text does not hold them all.
std::vector<char *> strings_of(char *text, size_t size, int count)
{
    std::vector<char *> strings;
    for (size_t at = 0; static_cast<int>(strings.size()) < count; ++at) {
        const char *end = at < size ? static_cast<const char *>(std::memchr(text + at, '\0', size - at)) : nullptr;
        if (end == nullptr)
            return {};
        strings.push_back(text + at);
        at = static_cast<size_t>(end - text);
    }
    return strings;
}

[[noreturn]] void serve(int requests, const sigset_t &original_mask)
{
    // Nothing of whoever reads the test's output is held: once the test ends, its reader's end is closed.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    close(null);
    // A test that closed its end of an answer does not end the spawner.
    signal(SIGPIPE, SIG_IGN);
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_ended, nullptr);
    const int ended = signalfd(-1, &child_ended, SFD_CLOEXEC);
    std::map<pid_t, int> running; // pid -> where its end is told, until it is told (then -1, until it is waited for)
    std::vector<char> text(kMostRequest);
    for (;;) {
        pollfd ready[2] = {{requests, POLLIN, 0}, {ended, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0)
            continue;
        if (ready[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(ended, &info, sizeof(info)) < 0 && errno == EINTR) {
            }
            // Each one ended is told and left a zombie, its pid its own, until the test has waited for it.
            for (auto &[pid, told_on] : running) {
                siginfo_t info{};
                if (told_on < 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                    info.si_pid != pid)
                    continue;
                const int status = info.si_code == CLD_EXITED
                                       ? W_EXITCODE(info.si_status, 0)
                                       : info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
                write_all(told_on, &status, sizeof(status));
                close(told_on);
                told_on = -1;
            }
        }
        if (!(ready[0].revents & (POLLIN | POLLHUP)))
            continue;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)];
        iovec part{text.data(), text.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(requests, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(0); // the test has ended
        std::vector<int> passed;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    passed.push_back(fd);
                }
        Header header{};
        if (static_cast<size_t>(n) >= sizeof(header))
            std::memcpy(&header, text.data(), sizeof(header));
        if (header.kind == kWaited) {
            const auto it = running.find(header.pid);
            if (it != running.end() && it->second < 0) {
                waitpid(header.pid, nullptr, 0);
                running.erase(it);
            }
        } else if (header.kind == kStart && !passed.empty()) {
            const std::vector<char *> words = strings_of(
                text.data() + sizeof(header), static_cast<size_t>(n) - sizeof(header), header.argc + header.envc);
            std::vector<char *> argv, envp;
            if (header.argc > 0 && !words.empty()) {
                argv.assign(words.begin(), words.begin() + header.argc);
                envp.assign(words.begin() + header.argc, words.end());
                argv.push_back(nullptr);
                envp.push_back(nullptr);
            }
            int streams[3] = {-1, -1, -1};
            size_t next = 1;
            for (int i = 0; i < 3; ++i)
                if ((header.streams_given & (1 << i)) != 0 && next < passed.size())
                    streams[i] = passed[next++];
            const std::vector<int> handed(passed.begin() + static_cast<long>(std::min(next, passed.size())),
                                          passed.end());
            const bool whole = static_cast<int>(handed.size()) == header.passed;
            pid_t pid = !argv.empty() && whole ? fork() : -1;
            if (pid == 0)
                become(header, argv.data(), envp, streams, handed, original_mask);
            if (write_all(passed[0], &pid, sizeof(pid)) && pid > 0)
                running[pid] = passed[0];
            else
                close(passed[0]);
            passed.erase(passed.begin());
        }
        for (int fd : passed)
            close(fd);
    }
}

// The test's end of the spawner's requests, forked while static objects are made: before main, with one thread.
int start_spawner()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    sigset_t original_mask;
    sigprocmask(SIG_SETMASK, nullptr, &original_mask);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        serve(pair[1], original_mask);
    }
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        return -1;
    }
    return pair[0];
}

const int kRequests = start_spawner();

bool send_request(const std::vector<char> &text, const std::vector<int> &descriptors)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)] = {};
    iovec part{const_cast<char *>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!descriptors.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(c), descriptors.data(), sizeof(int) * descriptors.size());
    }
    for (;;) {
        ssize_t n = sendmsg(kRequests, &message, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<size_t>(n) == text.size();
        if (errno != EINTR)
            return false;
    }
}

std::vector<char> text_of(const Header &header)
{
    const char *bytes = reinterpret_cast<const char *>(&header);
    return std::vector<char>(bytes, bytes + sizeof(header));
}

} // namespace

Spawned spawn(const Launch &launch)
{
    if (kRequests < 0 || launch.argv.empty())
        return {};
    Header header{};
    header.kind = kStart;
    header.search_path = launch.search_path;
    header.listen_pid = launch.listen_pid;
    header.passed = static_cast<int>(launch.passed.size());
    header.ignore_sigpipe = launch.ignore_sigpipe;
    header.run_as = launch.run_as;
    header.address_space_kib = launch.address_space_kib;
    header.argc = static_cast<int>(launch.argv.size());
    header.envc = static_cast<int>(launch.envp.size());
    int answer[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answer) != 0)
        return {};
    std::vector<int> descriptors = {answer[1]};
    for (int i = 0; i < 3; ++i)
        if (launch.streams[i] >= 0) {
            header.streams_given |= 1 << i;
            descriptors.push_back(launch.streams[i]);
        }
    descriptors.insert(descriptors.end(), launch.passed.begin(), launch.passed.end());
    if (descriptors.size() > static_cast<size_t>(kMostDescriptors)) {
        close(answer[0]);
        close(answer[1]);
        return {};
    }
    std::vector<char> text = text_of(header);
    for (const auto *list : {&launch.argv, &launch.envp})
        for (const std::string &word : *list)
            text.insert(text.end(), word.c_str(), word.c_str() + word.size() + 1);
    if (text.size() > kMostRequest)
        throw std::runtime_error("spawn: the program's arguments and environment are over the spawner's limit");
    const bool sent = send_request(text, descriptors);
    close(answer[1]);
    Spawned spawned;
    if (!sent || !read_all(answer[0], &spawned.pid, sizeof(spawned.pid)) || spawned.pid <= 0) {
        close(answer[0]);
        return {};
    }
    spawned.ended = answer[0];
    return spawned;
}

bool wait_spawned(Spawned &spawned, int timeout_ms, int *status)
{
    pollfd ready{spawned.ended, POLLIN, 0};
    int n;
    while ((n = poll(&ready, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (n == 0)
        return false;
    if (!read_all(spawned.ended, status, sizeof(*status)))
        throw std::runtime_error("spawn: the spawner ended before the program did");
    close(spawned.ended);
    spawned.ended = -1;
    Header header{};
    header.kind = kWaited;
    header.pid = spawned.pid;
    send_request(text_of(header), {});
    return true;
}
