// SPDX-License-Identifier: Apache-2.0
// The relay benchmark: commands per second written to the console directly through a pipe, through the relay on one
// connection and on eight at once, measured in one run on the same commands; and the relay's resident memory over
// a million commands, and its peak memory for one 64 MiB command. It prints figures and fails on none.
// Usage: relay_bench RELAY CONSOLE COMMANDS
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/protocol/protocol.h"

namespace {

const std::string kPrompt = "BCM.0> ";
// At most this many commands of one connection are on their way at once, as a script that reads its answers does.
constexpr size_t kWindow = 256;

std::string command(size_t i)
{
    return "echo relay benchmark line " + std::to_string(i);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The console on pipes: all commands written by one thread while another reads the output to its end.
double direct(const char *console, size_t count)
{
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0)
        std::exit(2);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        close(to[1]);
        close(from[0]);
        execl(console, console, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    // The clock starts at the first prompt: the switch is up.
    std::string seen;
    char chunk[65536];
    while (seen.find(kPrompt) == std::string::npos) {
        ssize_t n = read(from[0], chunk, sizeof(chunk));
        if (n <= 0)
            std::exit(2);
        seen.append(chunk, static_cast<size_t>(n));
    }
    auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        std::string all;
        for (size_t i = 0; i < count; ++i) {
            all += command(i);
            all += '\n';
            if (all.size() > (1u << 16) || i + 1 == count) {
                for (size_t at = 0; at < all.size();) {
                    ssize_t n = write(to[1], all.data() + at, all.size() - at);
                    if (n <= 0)
                        std::exit(2);
                    at += static_cast<size_t>(n);
                }
                all.clear();
            }
        }
        close(to[1]);
    });
    while (read(from[0], chunk, sizeof(chunk)) > 0) {
    }
    double elapsed = seconds_since(start);
    writer.join();
    close(from[0]);
    waitpid(pid, nullptr, 0);
    return elapsed;
}

int connect_to(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One connection's share: commands sent ahead up to the window, prompts counted as they come back.
void run_connection(const std::string &socket, size_t first, size_t count)
{
    int fd = connect_to(socket);
    if (fd < 0)
        std::exit(2);
    size_t sent = 0, answered = 0;
    std::string in, out;
    size_t in_at = 0;
    char chunk[65536];
    while (answered < count) {
        while (sent < count && sent - answered < kWindow) {
            relay::append_frame(out, relay::kCommand, command(first + sent));
            ++sent;
        }
        pollfd fds{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        poll(&fds, 1, -1);
        if (fds.revents & POLLOUT) {
            ssize_t n = send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                out.erase(0, static_cast<size_t>(n));
        }
        if (fds.revents & POLLIN) {
            ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n == 0)
                std::exit(2);
            if (n > 0)
                in.append(chunk, static_cast<size_t>(n));
            while (in.size() - in_at >= relay::kHeaderSize) {
                size_t length = relay::frame_length(in.data() + in_at);
                if (in.size() - in_at - relay::kHeaderSize < length)
                    break;
                if (in[in_at] == relay::kPrompt)
                    ++answered;
                else if (in[in_at] != relay::kOutput && in[in_at] != relay::kTaken)
                    std::exit(2);
                in_at += relay::kHeaderSize + length;
            }
            in.erase(0, in_at);
            in_at = 0;
        }
    }
    close(fd);
}

double through_relay(const std::string &socket, size_t count, size_t connections)
{
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t c = 0; c < connections; ++c)
        threads.emplace_back(run_connection, socket, c * (count / connections), count / connections);
    for (auto &t : threads)
        t.join();
    return seconds_since(start);
}

// A figure of /proc/PID/status, in KiB: VmRSS now, or VmHWM, the peak.
long status_kib(pid_t pid, const char *field = "VmRSS:")
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

pid_t start_relay(const char *relay_path, const char *console, const std::string &dir)
{
    const std::string socket = dir + "/shell.sock", log = dir + "/console.log";
    pid_t relay = fork();
    if (relay == 0) {
        execl(relay_path, relay_path, "--console", console, "--socket", socket.c_str(), "--log", log.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int tries = 0; tries < 2000; ++tries) {
        int fd = connect_to(socket);
        if (fd >= 0) {
            close(fd);
            break;
        }
        usleep(5000);
    }
    return relay;
}

// The relay's peak memory over its life, for one command of 64 MiB sent and its answer read, in units of the line.
double peak_for_long_line(const char *relay_path, const char *console, const std::string &dir, const char *word)
{
    pid_t relay = start_relay(relay_path, console, dir);
    run_connection(dir + "/shell.sock", 0, 1); // the switch is up
    int fd = connect_to(dir + "/shell.sock");
    std::string frame;
    relay::append_frame(frame, relay::kCommand, std::string(word) + " " + std::string(64u << 20, 'x'));
    std::thread sender([&] {
        for (size_t at = 0; at < frame.size();) {
            ssize_t n = send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                std::exit(2);
            at += static_cast<size_t>(n);
        }
    });
    // The answer is read as fast as it comes, as switch-console-cmd reads it.
    std::string in;
    std::vector<char> chunk(1u << 20);
    for (size_t at = 0;;) {
        if (in.size() - at >= relay::kHeaderSize &&
            in.size() - at - relay::kHeaderSize >= relay::frame_length(in.data() + at)) {
            if (in[at] == relay::kPrompt)
                break;
            at += relay::kHeaderSize + relay::frame_length(in.data() + at);
            continue;
        }
        in.erase(0, at);
        at = 0;
        ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0)
            std::exit(2);
        in.append(chunk.data(), static_cast<size_t>(n));
    }
    sender.join();
    const long peak = status_kib(relay, "VmHWM:");
    close(fd);
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
    return static_cast<double>(peak) / (64 << 10);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: relay_bench RELAY CONSOLE COMMANDS\n");
        return 2;
    }
    const char *relay_path = argv[1], *console = argv[2];
    const size_t count = std::strtoul(argv[3], nullptr, 10);
    char dir_template[] = "/tmp/relay-bench-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string socket = dir + "/shell.sock";

    pid_t relay = start_relay(relay_path, console, dir);
    run_connection(socket, 0, 1000); // warm: the switch is up and the relay has its buffers

    // The three rates alternate, so that a change in the machine's load falls on all alike.
    double direct_s = 0, one_s = 0, eight_s = 0;
    for (int round = 0; round < 3; ++round) {
        direct_s += direct(console, count);
        one_s += through_relay(socket, count, 1);
        eight_s += through_relay(socket, count, 8);
    }
    const double direct_rate = 3 * count / direct_s, one_rate = 3 * count / one_s, eight_rate = 3 * count / eight_s;

    // Memory: after 100,000 more commands, and after a million more.
    run_connection(socket, 0, 100000);
    long before = status_kib(relay);
    run_connection(socket, 0, 1000000);
    long after = status_kib(relay);

    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
    // An unknown command answers with its first word only; echo answers with the whole line.
    const double command_peak = peak_for_long_line(relay_path, console, dir, "no-such-command");
    const double answer_peak = peak_for_long_line(relay_path, console, dir, "echo");
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0)
        std::fprintf(stderr, "relay_bench: cannot remove %s\n", dir.c_str());

    std::printf("%-56s %14s %8s   %s\n", "relay figure", "value", "ratio", "target");
    std::printf("%-56s %14.0f %8s   %s\n", "commands/s written to the console directly (pipe)", direct_rate, "", "");
    std::printf("%-56s %14.0f %8.3f   %s\n", "commands/s through the relay, one connection", one_rate,
                one_rate / direct_rate, ">= 0.50 of direct");
    std::printf("%-56s %14.0f %8.3f   %s\n", "commands/s through the relay, 8 connections together", eight_rate,
                eight_rate / direct_rate, ">= 0.90 of direct");
    std::printf("%-56s %14ld %8.3f   %s\n", "relay resident KiB after 100,000 -> 1,100,000 commands", after,
                static_cast<double>(after) / static_cast<double>(before), "<= 1.10");
    std::printf("%-56s %14.2f %8s   %s\n", "relay peak memory, one 64 MiB command, / 64 MiB", command_peak, "", "<= 2");
    std::printf("%-56s %14.2f %8s   %s\n", "relay peak memory, 64 MiB command and answer, / 64 MiB", answer_peak, "",
                "<= 2");
    return 0;
}
