// SPDX-License-Identifier: Apache-2.0
// Black-box tests of how switch-console-relay treats slow, flooding and dying clients: each is bounded and told why
// it is dropped, none holds up another, and what they leave is given back.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay_run.h"

namespace {

// The descriptors a process holds open, from /proc.
size_t open_descriptors(pid_t pid)
{
    size_t count = 0;
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return 0;
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

// The relay's descriptors once a client that just left is closed on its side too: the same count twice, 200 ms apart.
size_t settled_descriptors(pid_t pid)
{
    size_t count = open_descriptors(pid);
    for (int tries = 0; tries < 50; ++tries) {
        usleep(200000);
        size_t now = open_descriptors(pid);
        if (now == count)
            break;
        count = now;
    }
    return count;
}

// The relay's CPU time so far, in seconds.
double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stoll(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The relay's resident memory now, in kB.
long resident_kib(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The relay's own lines of a log, without the console's output.
std::string relay_lines(const std::string &log)
{
    std::istringstream lines(log);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("relay:", 0) == 0)
            kept += line + "\n";
    return kept;
}

TEST_F(RelayFixture, ClientKilledInTheMiddleOfACommand)
{
    relay = start_relay();
    int gone = connect_to(relay.socket);
    send_frame(gone, relay::kCommand, "sleep 300 left behind");
    close(gone);
    // The next client gets its own output, not what was left of the other's, whose line runs all the same (after
    // it, when the relay has seen the other go first: a connected client goes before one that went).
    ConsoleRun run = run_cmd(relay, {"echo", "next"});
    EXPECT_EQ(run.out, "next\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("left behind\nBCM.0> ") != std::string::npos; }))
        << read_file(relay.log);
}

// A script's client that reads its answers slowly (stopped again and again, as a loaded machine's scheduler does) is
// never dropped for the answers to the lines it sent ahead: its next lines wait until it has caught up.
TEST_F(RelayFixture, AScriptThatReadsSlowlyIsHeldBackNeverDropped)
{
    relay = start_relay({"--max-behind", "65536"});
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    std::string script, expected;
    for (int i = 0; i < 2000; ++i) {
        script += "echo " + std::to_string(i) + " " + std::string(1000, 'w') + "\n";
        expected += std::to_string(i) + " " + std::string(1000, 'w') + "\n";
    }
    const std::string path = relay.dir + "/script";
    std::ofstream(path) << script;
    int status = 0;
    {
        RunningCmd run(relay.dir, {"-s", relay.socket}, path);
        // Stopped most of the time: its socket fills, and the relay holds what it would send.
        while (!run.ended(0, &status)) {
            kill(run.pid(), SIGSTOP);
            usleep(30000);
            kill(run.pid(), SIGCONT);
            usleep(5000);
        }
        const std::string out = read_file(run.out);
        EXPECT_EQ(exit_code(status), 0) << read_file(run.err);
        size_t same = 0;
        while (same < std::min(out.size(), expected.size()) && out[same] == expected[same])
            ++same;
        EXPECT_EQ(same, expected.size()) << "answered exactly up to line " << count_of(out.substr(0, same), "\n")
                                         << "; then: " << out.substr(same, 80) << "\n"
                                         << read_file(run.err);
    }
    const std::string log = read_log(relay.log);
    EXPECT_EQ(log.find("disconnected: more than"), std::string::npos) << log.substr(log.size() - 2000);
    EXPECT_EQ(stop_relay(relay), 0);
}

TEST_F(RelayFixture, WatcherThatNeverReadsHoldsNothingUp)
{
    relay = start_relay({"--max-behind", "65536"});
    int watcher = connect_to(relay.socket);
    send_frame(watcher, relay::kWatch);
    // Some 2 MB of output while the watcher reads nothing: every command completes, and the watcher is dropped.
    std::string script;
    for (int i = 0; i < 2000; ++i)
        script += "echo " + std::to_string(i) + " " + std::string(1000, 'w') + "\n";
    ConsoleRun run = run_cmd(relay, {}, script);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(count_of(run.out, "\n"), 2000u);
    EXPECT_NE(read_log(relay.log).find("disconnected: more than 65536 bytes behind"), std::string::npos);
    // What the watcher finds when it reads at last: some output and commands, then the relay's word, then the end.
    Frame frame;
    do
        frame = read_frame(watcher);
    while (frame.type == relay::kOutput || frame.type == relay::kShown);
    EXPECT_TRUE(frame.type == relay::kMessage || frame.type == 0);
    close(watcher);
}

TEST_F(RelayFixture, AWatcherDroppedWhileStoppedSaysWhyWhenItGoesOn)
{
    relay = start_relay({"--max-behind", "65536"});
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    RunningCmd watcher(relay.dir, {"-s", relay.socket, "-w"});
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("relay: watch ") != std::string::npos; }));
    // Once it shows a command, it has asked who the relay is, which it compares with who it finds when it is back.
    EXPECT_EQ(run_cmd(relay, {"echo", "watched"}).exit_status, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(watcher.out).find("watched\n") != std::string::npos; }));
    // Stopped, as a suspended laptop's is, while the console prints far more than the watcher may fall behind by.
    ASSERT_EQ(kill(watcher.pid(), SIGSTOP), 0);
    std::string script;
    for (int i = 0; i < 600; ++i)
        script += "help\n";
    EXPECT_EQ(run_cmd(relay, {}, script).exit_status, 0);
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("relay: drop ") != std::string::npos; }));
    // Long enough that the relay gives up telling it why.
    sleep(11);
    ASSERT_EQ(kill(watcher.pid(), SIGCONT), 0);
    EXPECT_TRUE(wait_until([&] { return read_file(watcher.err).find("watching again") != std::string::npos; }))
        << read_file(watcher.err);
    EXPECT_NE(read_file(watcher.err)
                  .find("the relay did not restart: it dropped this watcher, most likely for falling "
                        "behind"),
              std::string::npos)
        << read_file(watcher.err);
}

TEST_F(RelayFixture, ClientsThatComeAndGoLeaveNothingBehind)
{
    relay = start_relay();
    EXPECT_EQ(run_cmd(relay, {"echo", "first"}).out, "first\n");
    const size_t before = settled_descriptors(relay.pid);
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(run_cmd(relay, {"echo", std::to_string(i)}).out, std::to_string(i) + "\n");
    // One that hangs up without a word, and one killed in the middle of its command.
    close(connect_to(relay.socket));
    int killed = connect_to(relay.socket);
    send_frame(killed, relay::kCommand, "sleep 100");
    close(killed);
    EXPECT_TRUE(wait_until([&] { return open_descriptors(relay.pid) == before; }))
        << open_descriptors(relay.pid) << " descriptors open, " << before << " before";
}

TEST_F(RelayFixture, WatcherSteadilyBehindByLessThanTheBoundStays)
{
    relay = start_relay({"--max-behind", "1048576"});
    int watcher = connect_to(relay.socket);
    send_frame(watcher, relay::kWatch);
    auto output_of = [](int lines, const std::string &tag) {
        std::string script;
        for (int i = 0; i < lines; ++i)
            script += "echo " + tag + std::string(450, 'w') + "\n";
        return script;
    };
    // Some 750 kB that the watcher does not read (each command shown, then its output), then 400 kB read, then 560 kB
    // more: it is never 1 MiB behind, although more than 1 MiB went its way since it last caught up.
    ASSERT_EQ(run_cmd(relay, {}, output_of(800, "a")).exit_status, 0);
    size_t seen = 0;
    std::string tail;
    while (seen < 400000) {
        Frame frame = read_frame(watcher);
        ASSERT_TRUE(frame.type == relay::kOutput || frame.type == relay::kShown) << frame.type << frame.payload;
        seen += frame.payload.size();
    }
    ASSERT_EQ(run_cmd(relay, {}, output_of(600, "b") + "echo the end\n").exit_status, 0);
    while (tail.find("the end\n") == std::string::npos) {
        Frame frame = read_frame(watcher);
        ASSERT_TRUE(frame.type == relay::kOutput || frame.type == relay::kShown) << frame.type << frame.payload;
        seen += frame.payload.size();
        tail = (tail + frame.payload)
                   .substr(tail.size() + frame.payload.size() > 64 ? tail.size() + frame.payload.size() - 64 : 0);
    }
    EXPECT_EQ(read_log(relay.log).find("disconnected"), std::string::npos);
    close(watcher);
}

TEST_F(RelayFixture, OutOfDescriptorsTheRelayWaitsWithoutSpinning)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers test whether memory can be read through a pipe of their own, which cannot be made when the
    // process is out of descriptors: they would report the relay's own objects as broken.
    GTEST_SKIP() << "a sanitizer needs descriptors of its own, which this test takes away";
#endif
    relay = start_relay();
    ASSERT_EQ(std::system(("prlimit --pid " + std::to_string(relay.pid) + " --nofile=40:40").c_str()), 0);
    // Watchers, which the relay keeps however short of descriptors it is.
    std::vector<int> held;
    for (int i = 0; i < 60; ++i) {
        held.push_back(connect_to(relay.socket));
        send_frame(held.back(), relay::kWatch);
    }
    ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("cannot accept") != std::string::npos; }));
    double before = cpu_seconds(relay.pid);
    usleep(2000000);
    double used = cpu_seconds(relay.pid) - before;
    EXPECT_LT(used, 0.2) << "seconds of CPU in 2 s while out of descriptors";
    const std::string log = read_log(relay.log);
    EXPECT_EQ(log.find("cannot accept"), log.rfind("cannot accept")) << "told once while it lasts";
    for (int fd : held)
        close(fd);
    ConsoleRun run = run_cmd(relay, {"-t", "10", "echo", "served again"});
    EXPECT_EQ(run.out, "served again\n") << run.err << read_file(relay.err) << read_log(relay.log);
    EXPECT_NE(read_log(relay.log).find("relay: accepting connections again"), std::string::npos);
}

TEST_F(RelayFixture, FloodingClientWaitsOnItsOwnSocket)
{
    // {whether the flooding client is the attached session whose own command runs}
    for (bool owner : {false, true}) {
        SCOPED_TRACE(owner ? "the owner floods behind its own command" : "another client floods");
        relay = start_relay();
        int busy = connect_to(relay.socket);
        if (owner) {
            ASSERT_EQ(attach_session(busy).type, relay::kPrompt);
        }
        send_frame(busy, relay::kCommand, "sleep 1500 done");
        ASSERT_TRUE(wait_until([&] { return read_log(relay.log).find("] sleep 1500") != std::string::npos; }));
        // Commands sent as fast as the socket takes them while the console is busy with the first.
        [[maybe_unused]] const long resident_before = resident_kib(relay.pid);
        int flood = owner ? busy : connect_to(relay.socket);
        fcntl(flood, F_SETFL, O_NONBLOCK);
        std::string frames;
        for (int i = 0; i < 20000; ++i)
            relay::append_frame(frames, relay::kCommand, "echo " + std::string(995, 'f'));
        size_t sent = 0;
        for (int idle = 0; idle < 50 && sent < frames.size(); ++idle) {
            ssize_t n = send(flood, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                idle = 0;
            } else {
                usleep(10000);
            }
        }
        EXPECT_LT(sent, 8u << 20) << "bytes the relay took of 20 MB while it could not run them";
        // A sanitizer's own memory grows with the relay's, several times over; the bytes taken say it there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(resident_kib(relay.pid) - resident_before, 10000) << "kB the relay grew by";
#endif
        if (!owner) {
            fcntl(busy, F_SETFL, 0);
            EXPECT_EQ(read_until_prompt(busy), "done\n");
            close(flood);
        }
        close(busy);
        stop_relay(relay, SIGKILL);
        remove_tree(relay.dir);
        relay = Relay{};
    }
}

TEST_F(RelayFixture, OutputWaitingForAllClientsIsBounded)
{
    relay = start_relay({"--max-pending", "4194304"});
    // Two watchers that never read, and a client that reads 6 MiB of answers.
    int watchers[2] = {connect_to(relay.socket), connect_to(relay.socket)};
    for (int fd : watchers)
        send_frame(fd, relay::kWatch);
    ASSERT_TRUE(wait_until([&] {
        const std::string log = read_log(relay.log);
        return log.find("relay: watch ") != log.rfind("relay: watch ");
    }));
    std::string script;
    for (int i = 0; i < 6; ++i)
        script += "echo " + std::string(1 << 20, 'p') + "\n";
    ConsoleRun run = run_cmd(relay, {}, script);
    EXPECT_EQ(run.exit_status, 0) << run.err << read_file(relay.err);
    EXPECT_EQ(run.out.size(), 6u * ((1u << 20) + 1));
    const std::string log = read_log(relay.log);
    EXPECT_NE(log.find("disconnected: furthest behind when the output waiting for all clients passed 4194304 bytes"),
              std::string::npos);
    for (int fd : watchers)
        close(fd);
}

TEST_F(RelayFixture, ClientTooFarBehindIsToldWhyBeforeItIsClosed)
{
    relay = start_relay({"--max-behind", std::to_string(1u << 20)});
    // A watcher that stops reading, as one stopped with Ctrl-Z does.
    int watcher = connect_to(relay.socket);
    send_frame(watcher, relay::kWatch, "0");
    EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("relay: watch ") != std::string::npos; }));
    int one_shot = connect_to(relay.socket);
    const std::string line(60000, 'x');
    for (int i = 0; i < 64; ++i) {
        send_frame(one_shot, relay::kCommand, "echo " + line);
        ASSERT_EQ(read_response(one_shot), line + "\n");
    }
    close(one_shot);
    // Once it reads again: what its socket held, then why it was dropped, then the end of the connection.
    Frame frame;
    do
        frame = read_frame(watcher);
    while (frame.type == relay::kOutput || frame.type == relay::kShown);
    EXPECT_EQ(frame.type, relay::kMessage) << relay_lines(read_log(relay.log));
    EXPECT_EQ(frame.payload, "switch-console-relay: disconnected: more than 1048576 bytes of output behind");
    EXPECT_EQ(read_frame(watcher).type, 0);
    close(watcher);
}

} // namespace
