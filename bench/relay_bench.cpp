// SPDX-License-Identifier: Apache-2.0
// The relay benchmark: commands per second written to the console directly through a pipe, through the relay on one
// connection and on eight at once, measured in one run on the same commands; and the relay's resident memory over
// a million commands, and its peak memory for one 64 MiB command; a one-shot's latency, idle and while eight
// connections pipeline commands; the relay's peak memory for a watcher that has stopped reading; and a reload:
// how long the relay's replacement takes and how much longer a pipelining client waits across it; and a warm restart
// of the console, against the console's own warm start. It prints figures and fails on none.
// Usage: relay_bench RELAY CONSOLE CMD COMMANDS
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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

// One connection's share: commands sent ahead up to the window, prompts counted as they come back. With longest_ms,
// the longest wait between two answers (or for the first) is given; midway runs, on a thread of its own, once half
// the commands are answered.
void run_connection(const std::string &socket, size_t first, size_t count, double *longest_ms = nullptr,
                    const std::function<void()> &midway = nullptr)
{
    int fd = connect_to(socket);
    if (fd < 0)
        std::exit(2);
    size_t sent = 0, answered = 0;
    auto last_answer = std::chrono::steady_clock::now();
    std::thread halfway;
    if (longest_ms != nullptr)
        *longest_ms = 0;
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
                if (in[in_at] == relay::kPrompt) {
                    ++answered;
                    if (longest_ms != nullptr) {
                        const auto now = std::chrono::steady_clock::now();
                        *longest_ms =
                            std::max(*longest_ms, std::chrono::duration<double, std::milli>(now - last_answer).count());
                        last_answer = now;
                    }
                    if (midway && answered == count / 2)
                        halfway = std::thread(midway);
                } else if (in[in_at] != relay::kOutput && in[in_at] != relay::kTaken && in[in_at] != relay::kDone &&
                           in[in_at] != relay::kHello)
                    std::exit(2);
                in_at += relay::kHeaderSize + length;
            }
            in.erase(0, in_at);
            in_at = 0;
        }
    }
    if (halfway.joinable())
        halfway.join();
    close(fd);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Reload {
    double replace_ms = 0;               // from the request to the new relay's answer
    double longest_ms = 0, plain_ms = 0; // a pipelining client's longest wait, with a reload and without
};

// A pipelining client's longest wait for an answer with the relay replaced half-way, against the same without;
// and how long the replacement took, as switch-console-cmd --reload (what systemctl reload runs) sees it. Medians
// of several rounds.
Reload reloads(const char *cmd, const std::string &socket, int rounds)
{
    std::vector<double> replace, longest, plain;
    for (int round = 0; round < rounds; ++round) {
        double ms = 0;
        run_connection(socket, 0, 20000, &ms);
        plain.push_back(ms);
        double took = 0;
        run_connection(socket, 0, 20000, &ms, [&] {
            const auto start = std::chrono::steady_clock::now();
            const std::string call = std::string(cmd) + " -s '" + socket + "' --reload >/dev/null";
            if (std::system(call.c_str()) != 0)
                std::exit(2);
            took = seconds_since(start) * 1000;
        });
        longest.push_back(ms);
        replace.push_back(took);
    }
    return Reload{median(replace), median(longest), median(plain)};
}

double through_relay(const std::string &socket, size_t count, size_t connections)
{
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t c = 0; c < connections; ++c)
        threads.emplace_back([&socket, c, count, connections] {
            run_connection(socket, c * (count / connections), count / connections);
        });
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

pid_t start_relay(const char *relay_path, const char *console, const std::string &dir, const char *max_behind = "",
                  const std::string &warm_boot_file = "", const std::string &metrics_file = "")
{
    const std::string socket = dir + "/shell.sock", log = dir + "/console.log";
    pid_t relay = fork();
    if (relay == 0) {
        std::vector<std::string> words = {relay_path, "--console", console, "--socket", socket, "--log", log};
        if (max_behind[0] != '\0')
            words.insert(words.end(), {"--max-behind", max_behind});
        if (!warm_boot_file.empty())
            words.insert(words.end(), {"--warm-boot-file", warm_boot_file});
        if (!metrics_file.empty())
            words.insert(words.end(), {"--metrics-file", metrics_file});
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(relay_path, argv.data());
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

// Milliseconds one run of switch-console-cmd takes for a one-shot, start-up included, as a script pays it.
double one_shot_ms(const char *cmd, const std::string &socket)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(cmd, cmd, "-s", socket.c_str(), "echo", "one-shot", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::exit(2);
    return seconds_since(start) * 1000;
}

struct Latency {
    double median, p99;
};

Latency latency(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// One-shots one after another, idle and then while eight connections keep 256 commands each on their way.
std::pair<Latency, Latency> one_shots(const char *cmd, const std::string &socket, size_t calls)
{
    std::vector<double> idle, loaded;
    for (size_t i = 0; i < calls; ++i)
        idle.push_back(one_shot_ms(cmd, socket));
    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    for (int c = 0; c < 8; ++c)
        load.emplace_back([&] {
            while (!done)
                run_connection(socket, 0, 20000);
        });
    usleep(100000);
    for (size_t i = 0; i < calls; ++i)
        loaded.push_back(one_shot_ms(cmd, socket));
    done = true;
    for (auto &t : load)
        t.join();
    return {latency(idle), latency(loaded)};
}

// The relay's peak memory while a watcher that never reads falls behind by more than --max-behind and is dropped,
// beyond its peak before, in units of --max-behind.
double stopped_watcher_peak(const char *relay_path, const char *console, const std::string &dir)
{
    const size_t bound = 64u << 20;
    pid_t relay = start_relay(relay_path, console, dir, std::to_string(bound).c_str());
    run_connection(dir + "/shell.sock", 0, 1000);
    const long before = status_kib(relay, "VmHWM:");
    int watcher = connect_to(dir + "/shell.sock");
    std::string frame;
    relay::append_frame(frame, relay::kWatch, "0");
    if (send(watcher, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        std::exit(2);
    usleep(100000);
    // Answers of 60,000 bytes, read as they come, until well past the bound.
    int fd = connect_to(dir + "/shell.sock");
    const std::string line(60000, 'w');
    std::string in;
    std::vector<char> chunk(1u << 20);
    for (size_t sent = 0; sent * line.size() < bound + bound / 2; ++sent) {
        frame.clear();
        relay::append_frame(frame, relay::kCommand, "echo " + line);
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            std::exit(2);
        for (size_t at = 0;;) {
            if (in.size() - at >= relay::kHeaderSize &&
                in.size() - at - relay::kHeaderSize >= relay::frame_length(in.data() + at)) {
                const bool prompt = in[at] == relay::kPrompt;
                at += relay::kHeaderSize + relay::frame_length(in.data() + at);
                if (prompt) {
                    in.erase(0, at);
                    break;
                }
                continue;
            }
            ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0)
                std::exit(2);
            in.append(chunk.data(), static_cast<size_t>(n));
        }
    }
    const long peak = status_kib(relay, "VmHWM:");
    close(fd);
    close(watcher);
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
    return static_cast<double>(peak - before) / static_cast<double>(bound >> 10);
}

struct Restart {
    double restart_ms = 0; // from the request to the new console's first prompt, as the asker is told
    double library_ms = 0; // the console started warm on its own, to its first prompt: the library's start
    double longest_ms = 0; // a pipelining client's longest wait, with a restart midway
};

// Milliseconds from starting the console warm on its own, the warm-boot file there, to the end of its empty input:
// loading, the library's warm start and the first prompt, which a restart cannot do without.
double console_warm_start_ms(const char *console, const std::string &warm_boot_file)
{
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        setenv("SWITCH_CONSOLE_WARM_BOOT_FILE", warm_boot_file.c_str(), 1);
        setenv("SWITCH_CONSOLE_BOOT_TYPE", "1", 1);
        setenv("SWITCH_CONSOLE_LOCK", "", 1);
        execl(console, console, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::exit(2);
    return seconds_since(start) * 1000;
}

// The console restarted warm under a pipelining client, half-way through its commands: how long the restart took
// as switch-console-cmd --restart-console sees it, the longest wait for an answer across it, and the console's own
// warm start beside it. Medians of several rounds.
Restart warm_restarts(const char *relay_path, const char *console, const char *cmd, const std::string &dir, int rounds)
{
    const std::string warm_boot_file = dir + "/warm-boot";
    pid_t relay = start_relay(relay_path, console, dir, "", warm_boot_file);
    const std::string socket = dir + "/shell.sock";
    run_connection(socket, 0, 1000);
    std::vector<double> restart, library, longest;
    for (int round = 0; round < rounds; ++round) {
        double ms = 0, took = 0;
        run_connection(socket, 0, 20000, &ms, [&] {
            const auto start = std::chrono::steady_clock::now();
            const std::string call = std::string(cmd) + " -s '" + socket + "' --restart-console >/dev/null";
            if (std::system(call.c_str()) != 0)
                std::exit(2);
            took = seconds_since(start) * 1000;
        });
        restart.push_back(took);
        longest.push_back(ms);
        // The file the last restart left, read by a console of its own (the relay's holds no lock on it).
        const std::string copy = dir + "/warm-boot.copy";
        if (std::system(("cp '" + warm_boot_file + "' '" + copy + "'").c_str()) != 0)
            std::exit(2);
        library.push_back(console_warm_start_ms(console, copy));
    }
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
    return Restart{median(restart), median(library), median(longest)};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: relay_bench RELAY CONSOLE CMD COMMANDS\n");
        return 2;
    }
    const char *relay_path = argv[1], *console = argv[2], *cmd = argv[3];
    const size_t count = std::strtoul(argv[4], nullptr, 10);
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

    // The same commands through a relay that writes its counters for the node exporter, alternating with this one.
    const std::string metered = dir + "/metered", exporter = metered + "/node-exporter";
    mkdir(metered.c_str(), 0700);
    mkdir(exporter.c_str(), 0755);
    const pid_t metering = start_relay(relay_path, console, metered, "", "", exporter + "/switch-console.prom");
    run_connection(metered + "/shell.sock", 0, 1000);
    double plain_s = 0, metered_s = 0;
    for (int round = 0; round < 3; ++round) {
        plain_s += through_relay(socket, count, 1);
        metered_s += through_relay(metered + "/shell.sock", count, 1);
    }
    struct stat metrics_file {};
    stat((exporter + "/switch-console.prom").c_str(), &metrics_file);
    kill(metering, SIGTERM);
    waitpid(metering, nullptr, 0);

    const auto [idle, loaded] = one_shots(cmd, socket, 300);
    const Reload reload = reloads(cmd, socket, 5);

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
    const double watcher_peak = stopped_watcher_peak(relay_path, console, dir);
    const Restart restart = warm_restarts(relay_path, console, cmd, dir, 5);
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0)
        std::fprintf(stderr, "relay_bench: cannot remove %s\n", dir.c_str());

    std::printf("%-56s %14s %8s   %s\n", "relay figure", "value", "ratio", "target");
    std::printf("%-56s %14.0f %8s   %s\n", "commands/s written to the console directly (pipe)", direct_rate, "", "");
    std::printf("%-56s %14.0f %8.3f   %s\n", "commands/s through the relay, one connection", one_rate,
                one_rate / direct_rate, ">= 0.50 of direct");
    std::printf("%-56s %14.0f %8.3f   %s\n", "commands/s through the relay, 8 connections together", eight_rate,
                eight_rate / direct_rate, ">= 0.90 of direct");
    std::printf("%-56s %14.0f %8.3f   %s\n", "commands/s through the relay writing its metrics file",
                3 * count / metered_s, plain_s / metered_s, ">= 0.98 of without");
    std::printf("%-56s %14lld %8s   %s\n", "metrics file bytes", static_cast<long long>(metrics_file.st_size), "", "");
    std::printf("%-56s %14lld %8s   %s\n", "metrics bytes written in a busy hour (once a second)",
                static_cast<long long>(metrics_file.st_size) * 3600, "", "");
    std::printf("%-56s %14ld %8.3f   %s\n", "relay resident KiB after 100,000 -> 1,100,000 commands", after,
                static_cast<double>(after) / static_cast<double>(before), "<= 1.10");
    std::printf("%-56s %14.2f %8s   %s\n", "relay peak memory, one 64 MiB command, / 64 MiB", command_peak, "", "<= 2");
    std::printf("%-56s %14.2f %8s   %s\n", "relay peak memory, 64 MiB command and answer, / 64 MiB", answer_peak, "",
                "<= 2");
    std::printf("%-56s %14.2f %8s   %s\n", "one-shot ms, idle, median", idle.median, "", "");
    std::printf("%-56s %14.2f %8s   %s\n", "one-shot ms, idle, p99", idle.p99, "", "");
    std::printf("%-56s %14.2f %8.2f   %s\n", "one-shot ms, 8 connections pipelining, median", loaded.median,
                loaded.median / idle.median, "");
    std::printf("%-56s %14.2f %8.2f   %s\n", "one-shot ms, 8 connections pipelining, p99", loaded.p99,
                loaded.p99 / idle.p99, "<= 10 of idle, < 50 ms");
    std::printf("%-56s %14.2f %8s   %s\n", "relay peak growth, stopped watcher, / --max-behind", watcher_peak, "",
                "<= 1.1");
    std::printf("%-56s %14.2f %8s   %s\n", "reload ms, request to the new relay's answer, median", reload.replace_ms,
                "", "");
    std::printf("%-56s %14.2f %8s   %s\n", "pipelining client's longest wait ms, no reload", reload.plain_ms, "", "");
    std::printf("%-56s %14.2f %8.2f   %s\n", "pipelining client's longest wait ms, a reload midway", reload.longest_ms,
                reload.longest_ms - reload.plain_ms, "<= 100 ms longer");
    std::printf("%-56s %14.2f %8s   %s\n", "warm restart ms, request to the new console's prompt", restart.restart_ms,
                "", "");
    std::printf("%-56s %14.2f %8s   %s\n", "the console's own warm start ms, to its first prompt", restart.library_ms,
                "", "");
    std::printf("%-56s %14.2f %8s   %s\n", "warm restart ms beyond the console's own start",
                restart.restart_ms - restart.library_ms, "", "<= 50 ms");
    std::printf("%-56s %14.2f %8.2f   %s\n", "pipelining client's longest wait ms, a warm restart midway",
                restart.longest_ms, restart.longest_ms - reload.plain_ms, "(printed only)");
    return 0;
}
