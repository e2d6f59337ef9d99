// SPDX-License-Identifier: Apache-2.0
// The relay beside hostile local clients: processes that open connections as fast as they can and send what the
// protocol does not allow, or nothing, holding some of them for seconds; honest one-shots and sessions beside them
// must get exactly their own answers, at about their idle latency, and once the hostile clients stop the relay
// holds no more descriptors than before. SWITCH_CONSOLE_STRESS_SECONDS sets how long (3 s by default).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay_run.h"

namespace {

using Clock = std::chrono::steady_clock;

// The descriptors a process has open now.
size_t descriptors_of(pid_t pid)
{
    size_t count = 0;
    if (DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// The memory a process holds now, in KiB.
long resident_kib(pid_t pid)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A connection that does not wait for the relay: hostile clients never block on it.
int connect_quietly(const std::string &path)
{
    sockaddr_un address = unix_address(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void send_quietly(int fd, const std::string &bytes)
{
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // A hostile client does not care whether the relay took it.
    }
}

// An honest client's send, which waits for the socket to take it all.
void send_all(int fd, const std::string &bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
}

// A frame's header that says its payload is length bytes, whatever follows it.
std::string header(char type, uint32_t length)
{
    return {type, static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
            static_cast<char>(length >> 24)};
}

// What a hostile client sends on one connection, by kind; afterwards it holds the connection, unread, for a while
// or closes it at once.
std::string hostile_bytes(int kind, std::mt19937 &random)
{
    std::string bytes;
    switch (kind) {
    case 0: // random bytes
        bytes.resize(64 + random() % 4096);
        for (char &byte : bytes)
            byte = static_cast<char>(random());
        break;
    case 1: // a length past the largest frame
        bytes = header(relay::kCommand, 0xfffffff0u);
        break;
    case 2: // a header cut short
        bytes = header(relay::kCommand, 5).substr(0, 1 + random() % 3);
        break;
    case 3: // a frame of a type nobody knows
        bytes = header('~', 3) + "abc";
        break;
    case 4: { // a frame cut into pieces with garbage between
        std::string frame;
        relay::append_frame(frame, relay::kCommand, "echo hostile");
        bytes = frame.substr(0, 3) + "\xff\x01garbage" + frame.substr(3);
        break;
    }
    case 5: // commands whose output is never read, then a frame the protocol does not allow
        for (int i = 0; i < 20; ++i)
            relay::append_frame(bytes, relay::kCommand, "help");
        bytes += header(relay::kWho, 9) + "not empty";
        break;
    case 6: // a command, then the connection closed at once
        relay::append_frame(bytes, relay::kCommand, "echo gone");
        break;
    case 7: // output asked for and never read: the recent lines, again and again
        for (int i = 0; i < 50; ++i)
            relay::append_frame(bytes, relay::kWatch, "1000");
        break;
    default: // nothing at all
        break;
    }
    return bytes;
}
constexpr int kHostileKinds = 9;

struct Latencies {
    std::mutex lock;
    std::vector<double> ms;
    std::vector<std::string> wrong;

    void add(double taken)
    {
        std::lock_guard<std::mutex> held(lock);
        ms.push_back(taken);
    }
    void fault(const std::string &what)
    {
        std::lock_guard<std::mutex> held(lock);
        if (wrong.size() < 20)
            wrong.push_back(what);
    }
    double percentile(size_t p)
    {
        std::lock_guard<std::mutex> held(lock);
        if (ms.empty())
            return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, sorted.size() * p / 100)];
    }
    double p99()
    {
        return percentile(99);
    }
};

// An honest one-shot through the shipped client: its answer checked by token, its time kept.
void honest_one_shot(const Relay &relay, const std::string &token, Latencies &latencies)
{
    const auto start = Clock::now();
    const ConsoleRun run = run_cmd(relay, {"echo", token}, "", 60);
    latencies.add(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (run.exit_status != 0 || run.out != token + "\n")
        latencies.fault("one-shot " + token + ": exit " + std::to_string(run.exit_status) + ", \"" + run.out + "\" " +
                        run.err);
}

// An honest attached session whose frames go out cut at random points, a little apart; each answer checked.
void honest_session(const Relay &relay, const std::string &name, std::mt19937 &random, const std::function<bool()> &on,
                    Latencies &latencies)
{
    int fd = connect_to(relay.socket);
    if (attach_session(fd).type != relay::kPrompt) {
        latencies.fault(name + ": no first prompt");
        close(fd);
        return;
    }
    for (long n = 0; on(); ++n) {
        const std::string token = name + "-" + std::to_string(n);
        std::string frame;
        relay::append_frame(frame, relay::kCommand, "echo " + token);
        const auto start = Clock::now();
        for (size_t at = 0; at < frame.size();) {
            const size_t piece = std::min(frame.size() - at, 1 + random() % 6);
            send_all(fd, frame.substr(at, piece));
            at += piece;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        }
        // What the relay says of the clients ahead, while this one waits for its turn, is passed over, and so is
        // the rest of a command handed to this session (a hostile client's "echo gone", on a busy machine).
        Frame ended;
        const std::string got = read_own_answer(fd, &ended);
        latencies.add(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (got != token + "\n") {
            latencies.fault(name + ": expected \"" + token + "\\n\", got \"" + got + "\" and " +
                            std::string(1, ended.type) + " " + ended.payload);
            break;
        }
    }
    close(fd);
}

// One hostile process until the given time: connections opened as fast as it can, each sent one kind of what the
// protocol does not allow, or nothing; half are closed at once, the rest held, unread, for up to five seconds.
// Returns how many it opened.
long hostile_load(const std::string &socket, unsigned seed, Clock::time_point until)
{
    std::mt19937 random(seed);
    std::vector<std::pair<int, Clock::time_point>> held;
    long opened = 0;
    while (Clock::now() < until) {
        const int kind = static_cast<int>(random() % kHostileKinds);
        int fd = connect_quietly(socket);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ++opened;
        send_quietly(fd, hostile_bytes(kind, random));
        if (kind == 6 || random() % 2 == 0 || held.size() >= 1000)
            close(fd);
        else
            held.emplace_back(fd, Clock::now() + std::chrono::milliseconds(random() % 5000));
        const auto now = Clock::now();
        held.erase(std::remove_if(held.begin(), held.end(),
                                  [&](const auto &h) {
                                      if (h.second > now)
                                          return false;
                                      close(h.first);
                                      return true;
                                  }),
                   held.end());
    }
    for (const auto &h : held)
        close(h.first);
    return opened;
}

TEST(RelayUnderHostileClients, HonestClientsAreServedExactlyAndPromptlyAndTheDescriptorsComeBack)
{
    // The test's own connections and the clients it starts need more than the usual 1024 descriptors.
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 16384);
    setrlimit(RLIMIT_NOFILE, &own);

    Relay relay = start_relay();
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    // The relay gets the descriptors a service gets by default, so that hostile clients could take them all.
    rlimit service{1024, 1024};
    ASSERT_EQ(prlimit(relay.pid, RLIMIT_NOFILE, &service, nullptr), 0) << std::strerror(errno);

    Latencies idle;
    for (int i = 0; i < 20; ++i)
        honest_one_shot(relay, "idle-" + std::to_string(i), idle);
    const size_t descriptors_before = descriptors_of(relay.pid);
    const long memory_before = resident_kib(relay.pid);

    const double seconds = stress_seconds();
    const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    auto on = [&] { return Clock::now() < until; };
    // Six hostile processes, started before any thread of this one, each telling at its end how many connections
    // it opened.
    int counts[2];
    ASSERT_EQ(pipe2(counts, O_CLOEXEC), 0);
    std::vector<pid_t> hostile_processes;
    for (int process = 0; process < 6; ++process) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(counts[0]);
            // At the lowest priority, so that what is measured is how the relay shares itself: on two cores, six
            // processes that never wait would otherwise hold up every honest client's own start.
            if (nice(19) < 0) {
                // At the priority given, then.
            }
            const long opened = hostile_load(relay.socket, static_cast<unsigned>(process) * 7919u + 1u, until);
            const ssize_t written = write(counts[1], &opened, sizeof(opened));
            _exit(written == sizeof(opened) ? 0 : 1);
        }
        hostile_processes.push_back(pid);
    }
    close(counts[1]);
    Latencies honest;
    std::vector<std::thread> threads;
    for (int shot = 0; shot < 3; ++shot)
        threads.emplace_back([&, shot] {
            for (long n = 0; on(); ++n)
                honest_one_shot(relay, "o" + std::to_string(shot) + "-" + std::to_string(n), honest);
        });
    std::vector<std::thread> honest_threads;
    for (int session = 0; session < 2; ++session)
        honest_threads.emplace_back([&, session] {
            std::mt19937 random(static_cast<unsigned>(session) + 101u);
            honest_session(relay, "s" + std::to_string(session), random, on, honest);
        });
    for (std::thread &thread : honest_threads)
        thread.join();
    for (std::thread &thread : threads)
        thread.join();
    long hostile = 0;
    for (pid_t pid : hostile_processes) {
        long opened = 0;
        int status = 0;
        EXPECT_EQ(read(counts[0], &opened, sizeof(opened)), static_cast<ssize_t>(sizeof(opened)));
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        hostile += opened;
    }
    close(counts[0]);

    std::printf("hostile connections: %ld; honest answers: %zu, median %.1f ms, p99 %.1f ms (idle: %.1f, %.1f ms)\n",
                hostile, honest.ms.size(), honest.percentile(50), honest.p99(), idle.percentile(50), idle.p99());
    for (const std::string &wrong : idle.wrong)
        ADD_FAILURE() << "idle " << wrong;
    for (const std::string &wrong : honest.wrong)
        ADD_FAILURE() << wrong;
    EXPECT_GT(honest.ms.size(), 10u);
    // Hostile connections never held the descriptors that honest ones needed: the relay never ran out.
    EXPECT_EQ(read_log(relay.log).find("cannot accept connections"), std::string::npos);
    // Honest answers are never starved: within ten times their latency at rest, or two seconds, whichever is more.
    // The machine may be busy beside the test (other builds, a slow emulated CPU), which a baseline taken before the
    // hostile load does not see; the benchmark keeps the tight figure, this catches a client held up for seconds.
    const double floor_ms = 2000;
    EXPECT_LT(honest.p99(), std::max(10 * idle.p99(), floor_ms))
        << "honest answers: median " << honest.percentile(50) << " ms, p99 " << honest.p99() << " ms";
    // What the hostile clients made the relay hold is let go within a few seconds.
    size_t descriptors_after = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            descriptors_after = descriptors_of(relay.pid);
            return descriptors_after <= descriptors_before;
        },
        5000))
        << descriptors_after << " descriptors held, " << descriptors_before << " before";
    // And the memory, but for what the allocator keeps for the next time. A sanitizer's allocator holds what was
    // freed for a while, and qemu's resident memory grows with the code it has translated: neither says it there.
    long memory_after = 0;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (std::string(SWITCH_CONSOLE_EMULATOR).empty()) {
        EXPECT_TRUE(wait_until(
            [&] {
                memory_after = resident_kib(relay.pid);
                return memory_after <= memory_before + 4096;
            },
            5000))
            << memory_after << " KiB held, " << memory_before << " KiB before";
    }
#endif
    std::printf("the relay held %zu descriptors and %ld KiB before, %zu and %ld KiB after\n", descriptors_before,
                memory_before, descriptors_after, memory_after);
    EXPECT_EQ(stop_relay(relay), 0) << read_file(relay.err);
    if (honest.wrong.empty()) {
        EXPECT_EQ(std::system(("rm -rf '" + relay.dir + "'").c_str()), 0);
    }
}

} // namespace

namespace {

// However a test ends, its relay goes, the connections it made with it.
struct RelayEnds {
    Relay &relay;
    std::vector<int> fds;
    ~RelayEnds()
    {
        for (int fd : fds)
            close(fd);
        if (relay.pid > 0)
            stop_relay(relay, SIGKILL);
        remove_tree(relay.dir);
    }
};

// The connection has something to read: its first frame came.
bool readable(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
}

} // namespace

// Out of descriptors, the relay pauses accepting and looks again once the pause is over, woken by nothing else: a
// connection that waited meanwhile is taken as soon as descriptors are free, here by a limit raised from outside,
// which the relay hears nothing of.
TEST(RelayUnderHostileClients, AConnectionThatWaitedForDescriptorsIsTakenOnceTheyAreFree)
{
    Relay relay = start_relay();
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    const size_t base = descriptors_of(relay.pid);
    rlimit ample{};
    ASSERT_EQ(prlimit(relay.pid, RLIMIT_NOFILE, nullptr, &ample), 0) << std::strerror(errno);
    rlimit tight{static_cast<rlim_t>(base + 48), ample.rlim_max};
    ASSERT_EQ(prlimit(relay.pid, RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
    // However the test ends, the relay goes and the connections with it.
    RelayEnds ends{relay, {}};
    // Clients that have spoken, which the relay keeps however short of descriptors it is, until one is not taken.
    std::vector<int> held;
    int waiting = -1;
    for (size_t i = 0; i < 2 * base + 96 && waiting < 0; ++i) {
        const int fd = connect_to(relay.socket);
        ends.fds.push_back(fd);
        send_frame(fd, relay::kIdentify);
        ASSERT_TRUE(wait_until([&] {
            return readable(fd) || read_log(relay.log).find("cannot accept connections: ") != std::string::npos;
        })) << "connection "
            << i << " was neither taken nor said to wait";
        if (readable(fd))
            held.push_back(fd);
        else
            waiting = fd;
    }
    ASSERT_GE(waiting, 0) << "the relay took " << held.size() << " connections under a limit of " << tight.rlim_cur;
    // The relay has paused; nothing it watches happens from here on.
    ASSERT_EQ(prlimit(relay.pid, RLIMIT_NOFILE, &ample, nullptr), 0) << std::strerror(errno);
    EXPECT_TRUE(wait_until([&] { return readable(waiting); }))
        << "the waiting connection was not taken once descriptors were free";
    EXPECT_EQ(read_raw_frame(waiting).type, relay::kHello);
    EXPECT_TRUE(
        wait_until([&] { return read_log(relay.log).find("accepting connections again") != std::string::npos; }));
    EXPECT_EQ(stop_relay(relay), 0);
}

// Short of descriptors, the relay closes first the connections it dropped and keeps only for their last word (here
// watchers that stopped reading and fell behind), and sheds a connection that has not yet spoken only when those are
// not enough: honest clients just connecting are served.
TEST(RelayUnderHostileClients, ShortOfDescriptorsTheDroppedGoBeforeTheClientsJustConnecting)
{
    Relay relay = start_relay({"--max-behind", "1M"});
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    const size_t alone = descriptors_of(relay.pid);
    RelayEnds ends{relay, {}};
    // Watchers that read nothing: a flood fills their sockets, and each is dropped with its last word unsent.
    constexpr int kWatchers = 40;
    for (int i = 0; i < kWatchers; ++i) {
        ends.fds.push_back(connect_to(relay.socket));
        send_frame(ends.fds.back(), relay::kWatch);
    }
    ASSERT_TRUE(wait_until([&] { return run_cmd(relay, {"--who"}).out.find("watcher") != std::string::npos; }));
    ASSERT_EQ(run_cmd(relay, {"flood", "0", "150000"}).exit_status, 0);
    ASSERT_TRUE(wait_until([&] {
        return run_cmd(relay, {"--stats", "--json"}).out.find("\"clients_watcher\":0,") != std::string::npos;
    })) << run_cmd(relay, {"--stats"}).out;
    // Close to the limit from here on: each connection taken now makes the relay make room.
    const size_t base = descriptors_of(relay.pid);
    // A dropped connection is kept 10 s for its last word: a machine that took longer holds too few to show it.
    if (base < alone + 32)
        GTEST_SKIP() << "only " << base - alone << " dropped connections were still kept";
    rlimit limit{};
    ASSERT_EQ(prlimit(relay.pid, RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
    limit.rlim_cur = static_cast<rlim_t>(base + 24);
    ASSERT_EQ(prlimit(relay.pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    std::vector<int> connecting;
    for (int i = 0; i < 8; ++i) {
        connecting.push_back(connect_to(relay.socket));
        ends.fds.push_back(connecting.back());
    }
    // Each taken: its first word came, and it runs a line once it speaks.
    for (int fd : connecting)
        ASSERT_EQ(read_raw_frame(fd).type, relay::kHello);
    for (size_t i = 0; i < connecting.size(); ++i) {
        try {
            send_frame(connecting[i], relay::kCommand, "echo served " + std::to_string(i));
            EXPECT_EQ(read_response(connecting[i]), "served " + std::to_string(i) + "\n");
        } catch (const std::exception &e) {
            ADD_FAILURE() << "connection " << i << ", taken before it spoke, was shed: " << e.what();
        }
    }
    EXPECT_TRUE(wait_until([&] {
        return read_log(relay.log).find("short of descriptors: closed ") != std::string::npos;
    })) << read_log(relay.log).substr(0, 2000);
    const std::string log = read_log(relay.log);
    EXPECT_NE(log.find(" dropped connections and 0 that had sent no whole frame"), std::string::npos)
        << log.substr(log.find("short of descriptors"), 200);
    EXPECT_EQ(stop_relay(relay), 0);
}
