// SPDX-License-Identifier: Apache-2.0
// The relay under load: clients pipelining commands, attached sessions going in and out of a subshell with their
// lines typed ahead, and one-shots in between, each command with a token of its own; every client must get exactly
// its own answers, in order, and none may stall. SWITCH_CONSOLE_STRESS_SECONDS sets how long (3 s by default).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/console_child.h"
#include "relay_run.h"
#include "service_manager.h"

namespace {

// A connection whose reads give up after 10 s: an answer that long overdue is a stall.
int connect_for_stress(const std::string &path)
{
    int fd = connect_to(path);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

// The answers of a client up to its next prompt: output joined, the relay's word that lines were taken and its
// notices passed over, anything else shown.
std::string answer(int fd)
{
    std::string out;
    for (;;) {
        Frame frame = read_frame(fd);
        if (frame.type == relay::kPrompt)
            return out;
        if (frame.type == relay::kOutput)
            out += frame.payload;
        else if (frame.type == 0)
            return out + "<stalled or ended>";
        else if (frame.type != relay::kTaken && frame.type != relay::kNotice)
            out += "<" + std::string(1, frame.type) + ":" + frame.payload + ">";
    }
}

struct Tally {
    std::mutex lock;
    std::vector<std::string> wrong; // "<who>: expected ..., got ..."
    std::atomic<long> pipelined{0}, session{0}, one_shot{0};

    // Whether the client may go on: a wrong answer is recorded, and a client that stalled stops.
    bool check(const std::string &who, const std::string &expected, const std::string &got)
    {
        if (expected == got)
            return true;
        std::lock_guard<std::mutex> held(lock);
        if (wrong.size() < 20)
            wrong.push_back(who + ": expected \"" + expected + "\", got \"" + got + "\"");
        else
            wrong.resize(21, "...");
        return got.find("<stalled") == std::string::npos;
    }
};

// What changes under the load, one time after another: nothing, the relay's program (switch-console-cmd --reload), or
// the console, restarted warm (switch-console-cmd --restart-console).
enum class Change { none, relay, console };

// The data plane as the emulated shell shows it: since when it forwards, and its warm starts.
std::string data_plane(const Relay &relay, std::string *warm_starts)
{
    const std::string shown = run_cmd(relay, {"dataplane"}).out;
    const size_t warm = shown.find("warm starts ");
    *warm_starts = warm == std::string::npos ? "" : shown.substr(warm + 12, shown.find('\n', warm) - warm - 12);
    return shown.substr(0, shown.find(", cold starts"));
}

// The load below for the given seconds; with a change, the relay's program or the console is also replaced again and
// again while it runs, and a watcher must see it all without a break. With cutting, scripts that time out are run
// too, and no attached session, which would take over the turn of such a script's slow line once its client has
// gone, and its output with it.
void stress(double seconds, Change change, bool cutting = false)
{
    const bool replacing = change != Change::none;
    const std::string warm_dir = make_temp_dir();
    Relay relay = change == Change::console
                      ? start_relay({"--warm-boot-file", warm_dir + "/warm-boot", "--log-max-bytes", "1024G"})
                      : start_relay(kLogUnbounded);
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    std::string warm_before;
    const std::string plane_before = data_plane(relay, &warm_before);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    auto running = [&] { return std::chrono::steady_clock::now() < until; };
    Tally tally;
    std::vector<std::thread> threads;

    // A watcher, whose connection must outlive every replacement: it sees each one-shot's command.
    // What it saw is counted as it comes, so that the check waits for the relay's output rather than for a clock.
    std::atomic<bool> watcher_ended{false};
    std::mutex watched_mutex; // over the two below
    std::string ended_with;
    std::set<long> shown; // the numbers of the one-shots whose commands the watcher saw
    auto seen = [&] {
        std::lock_guard<std::mutex> lock(watched_mutex);
        return static_cast<long>(shown.size());
    };
    std::thread watching;
    if (replacing) {
        // No timeout on its reads: it waits as long as the relay keeps the connection, which the stop ends.
        int watcher = connect_to(relay.socket);
        timeval forever{0, 0};
        setsockopt(watcher, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof(forever));
        send_frame(watcher, relay::kWatch);
        // Watching before any command is sent: the relay has recorded the watcher once it shows it everything.
        EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("relay: watch ") != std::string::npos; }));
        watching = std::thread([&, watcher] {
            for (;;) {
                Frame frame = read_frame(watcher);
                if (frame.type == 0)
                    break;
                const size_t at = frame.payload.find("\necho o-");
                if (frame.type == relay::kShown && at != std::string::npos) {
                    std::lock_guard<std::mutex> lock(watched_mutex);
                    shown.insert(std::atol(frame.payload.c_str() + at + 8));
                }
                if (frame.type != relay::kShown && frame.type != relay::kOutput) {
                    std::lock_guard<std::mutex> lock(watched_mutex);
                    ended_with = std::string(1, frame.type) + " " + frame.payload;
                }
            }
            watcher_ended = true;
            close(watcher);
        });
    }

    // Four clients, each keeping 32 commands on their way: one more is sent as each answer comes.
    for (int client = 0; client < 4; ++client)
        threads.emplace_back([&, client] {
            int fd = connect_for_stress(relay.socket);
            auto token = [client](long i) { return "p" + std::to_string(client) + "-" + std::to_string(i); };
            long sent = 0;
            auto send_next = [&] {
                std::string frame;
                relay::append_frame(frame, relay::kCommand, "echo " + token(sent++));
                return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
            };
            for (int i = 0; i < 32; ++i)
                send_next();
            for (long answered = 0; answered < sent; ++answered) {
                if (!tally.check("pipelining client " + std::to_string(client), token(answered) + "\n", answer(fd)))
                    return;
                ++tally.pipelined;
                if (running() && !send_next()) {
                    tally.check("pipelining client", "a send", "none");
                    return;
                }
            }
            close(fd);
        });
    // Two attached sessions, each typing ahead a line, a subshell with a line and its exit, and a line after it,
    // the next round typed before the answers of the last have come.
    for (int session = 0; session < (cutting ? 0 : 2); ++session)
        threads.emplace_back([&, session] {
            int fd = connect_for_stress(relay.socket);
            // A session that attaches as a restart begins is told of it first, then given the prompt.
            Frame first = attach_session(fd);
            while (first.type == relay::kNotice)
                read_response(fd, &first);
            if (first.type != relay::kPrompt) {
                tally.check("session", "its first prompt", std::string(1, first.type) + "[" + first.payload + "]");
                return;
            }
            auto token = [session](long round) { return "s" + std::to_string(session) + "-" + std::to_string(round); };
            long typed_rounds = 0;
            auto type_round = [&] {
                const std::string t = token(typed_rounds++);
                std::string typed;
                for (const std::string &line :
                     {"echo " + t + "-a", std::string("bsh"), t + "-in", std::string("exit"), "echo " + t + "-b"})
                    relay::append_frame(typed, relay::kCommand, line);
                return send(fd, typed.data(), typed.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(typed.size());
            };
            type_round();
            type_round();
            for (long round = 0; round < typed_rounds; ++round) {
                const std::string who = "session " + std::to_string(session), t = token(round);
                if (!tally.check(who, t + "-a\n", answer(fd)) ||
                    !tally.check(who, "bsh> bsh: " + t + "-in\nbsh> bsh: back to the diagnostic shell\n", answer(fd)) ||
                    !tally.check(who, t + "-b\n", answer(fd)))
                    return;
                ++tally.session;
                if (running() && !type_round()) {
                    tally.check("session", "a send", "none");
                    return;
                }
            }
            close(fd);
        });
    // One-shots, one after another, each on a connection of its own.
    threads.emplace_back([&] {
        for (long n = 0; running(); ++n) {
            int fd = connect_for_stress(relay.socket);
            send_frame(fd, relay::kCommand, "echo o-" + std::to_string(n));
            const bool on = tally.check("one-shot", "o-" + std::to_string(n) + "\n", answer(fd));
            close(fd);
            if (!on)
                return;
            ++tally.one_shot;
        }
    });
    // Scripts through the shipped client, which sends each script's lines ahead of their answers.
    std::atomic<long> scripted{0};
    threads.emplace_back([&] {
        for (long n = 0; running(); ++n) {
            std::string script, expected;
            for (int i = 0; i < 200; ++i) {
                const std::string token = "sc" + std::to_string(n) + "-" + std::to_string(i);
                script += "echo " + token + "\n";
                expected += token + "\n";
            }
            const ConsoleRun run = run_cmd(relay, {}, script, 60);
            if (!tally.check("script " + std::to_string(n), expected + "exit 0 ",
                             run.out + "exit " + std::to_string(run.exit_status) + " " + run.err))
                return;
            ++scripted;
        }
    });
    // Scripts through the shipped client with a subshell, then a line that outlasts its timeout: the lines read by the
    // subshell are answered as the line that entered it, and the lines after the slow one, written ahead to the
    // console, are taken back and never run. A few of them, as each holds the console for over a second.
    std::atomic<long> cut_short{0};
    std::vector<std::string> never_run;
    threads.emplace_back([&] {
        for (long n = 0; cutting && n < 3 && running(); ++n) {
            const std::string t = "st" + std::to_string(n);
            std::string script =
                "echo " + t + "-a\nbsh\n" + t + "-in\nexit\necho " + t + "-b\nsleep 1300 " + t + "-slow\n";
            for (int i = 0; i < 20; ++i)
                script += "echo " + t + "-never-" + std::to_string(i) + "\n";
            never_run.push_back(t + "-never-");
            const ConsoleRun run = run_cmd(relay, {"-t", "1"}, script, 60);
            const std::string expected = t + "-a\nbsh> bsh: " + t + "-in\nbsh> bsh: back to the diagnostic shell\n" +
                                         t +
                                         "-b\nexit 124 switch-console-cmd: no prompt within 1 s; the command goes on "
                                         "in the console and its output goes to the log\nswitch-console-cmd: line 6 "
                                         "timed out after 1 s; lines 7-26 not run\n";
            if (!tally.check("script cut short " + std::to_string(n), expected,
                             run.out + "exit " + std::to_string(run.exit_status) + " " + run.err))
                return;
            ++cut_short;
        }
    });
    // The relay replaced one time after another, each time by the program installed, as systemctl reload does; or
    // the console restarted warm, one time after another.
    std::atomic<long> replaced{0};
    if (change == Change::console)
        threads.emplace_back([&] {
            while (running()) {
                const ConsoleRun run = run_cmd(relay, {"-t", "30", "--restart-console"}, "", 60);
                const std::string said = std::to_string(run.exit_status) + " " + run.out + run.err;
                const bool warm = run.exit_status == 0 && run.out.rfind("console restarted warm: pid ", 0) == 0 &&
                                  run.out.find(", the switch kept\n") != std::string::npos;
                if (!tally.check("--restart-console", "0 console restarted warm: pid A -> B, the switch kept\n",
                                 warm ? "0 console restarted warm: pid A -> B, the switch kept\n" : said))
                    return;
                ++replaced;
            }
        });
    if (change == Change::relay)
        threads.emplace_back([&] {
            const std::string version = SWITCH_CONSOLE_VERSION;
            while (running()) {
                const ConsoleRun run = run_cmd(relay, {"--reload"}, "", 30);
                if (!tally.check("--reload", "0 relay replaced: " + version + " -> " + version + ", console kept\n",
                                 std::to_string(run.exit_status) + " " + run.out + run.err))
                    return;
                ++replaced;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    std::printf("answers: %ld pipelined, %ld session rounds through a subshell, %ld one-shots, %ld scripts of 200 "
                "lines; %ld replacements or restarts\n",
                tally.pipelined.load(), tally.session.load(), tally.one_shot.load(), scripted.load(), replaced.load());
    if (change == Change::relay) {
        EXPECT_GT(replaced.load(), 0);
        // One console all along: it was started once.
        EXPECT_EQ(count_of(read_file(relay.log), "relay start: the console"), 1u);
    }
    if (change == Change::console) {
        EXPECT_GT(replaced.load(), 0);
        // A console for each restart, each started warm, and the data plane the first one started forwards still.
        EXPECT_EQ(count_of(read_file(relay.log), ", warm: the switch kept"), static_cast<size_t>(replaced.load()));
        std::string warm_after;
        EXPECT_EQ(data_plane(relay, &warm_after), plane_before);
        EXPECT_EQ(warm_before, "0");
        EXPECT_EQ(warm_after, std::to_string(replaced.load()));
    }
    for (const std::string &wrong : tally.wrong)
        ADD_FAILURE() << wrong;
    if (cutting) {
        EXPECT_GT(cut_short.load(), 0);
        // What was taken back never ran, though the console had it: each slow line's output came, none of theirs.
        for (long n = 0; n < cut_short.load(); ++n)
            EXPECT_TRUE(wait_until([&] {
                return read_file(relay.log).find(" out st" + std::to_string(n) + "-slow\n") != std::string::npos;
            })) << n;
        for (const std::string &never : never_run)
            EXPECT_EQ(read_file(relay.log).find(" out " + never), std::string::npos) << never;
    }
    EXPECT_GT(tally.pipelined.load(), 0);
    EXPECT_GT(tally.session.load(), cutting ? -1 : 0);
    EXPECT_GT(tally.one_shot.load(), 0);
    EXPECT_GT(scripted.load(), 0);
    if (replacing) {
        // Every one-shot's command reaches the watcher, however long a loaded machine takes to carry it, unless the
        // relay ends the connection; the minute is only there so that a lost one fails rather than hangs.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen() < tally.one_shot.load() && !watcher_ended.load() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const long saw = seen();
        std::lock_guard<std::mutex> lock(watched_mutex);
        std::string missing;
        for (long n = 0; n < tally.one_shot.load(); ++n)
            if (shown.count(n) == 0)
                missing += " o-" + std::to_string(n);
        EXPECT_GE(saw, tally.one_shot.load())
            << "the watcher saw " << saw << " of " << tally.one_shot.load() << " one-shots' commands; not" << missing
            << (watcher_ended.load() ? "; its connection ended before the stop, last word: " + ended_with : "");
    }
    EXPECT_EQ(stop_relay(relay), 0) << read_file(relay.err);
    if (watching.joinable())
        watching.join();
    // A failed run leaves its log, which says what the relay did, for a look.
    if (tally.wrong.empty() && (!replacing || seen() >= tally.one_shot.load()))
        EXPECT_EQ(std::system(("rm -rf '" + relay.dir + "' '" + warm_dir + "'").c_str()), 0);
    else
        std::printf("the relay's log: %s\n", relay.log.c_str());
}

TEST(RelayStress, EveryClientGetsExactlyItsOwnAnswers)
{
    stress(stress_seconds(), Change::none);
}

TEST(RelayStress, LinesTakenBackAtATimeoutNeverRunWhateverElseRuns)
{
    stress(std::max(stress_seconds(), 4.5), Change::none, true);
}

TEST(RelayStress, EveryClientKeepsExactlyItsOwnAnswersWhileTheRelayIsReplaced)
{
    std::string why;
    if (!relay_can_replace_itself(&why))
        GTEST_SKIP() << why;
    stress(stress_seconds(), Change::relay);
}

TEST(RelayStress, EveryClientKeepsExactlyItsOwnAnswersWhileTheConsoleIsRestartedWarm)
{
    stress(stress_seconds(), Change::console);
}

// The mark of the console whose page the service manager keeps.
std::string kept_mark(ServiceManager &manager)
{
    const ServiceManager::Copy fd = manager.kept("console-page");
    void *page = fd < 0 ? MAP_FAILED : mmap(nullptr, relay::kInputCountSize, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED)
        return "";
    const std::string mark =
        reinterpret_cast<const relay::RelayNotes *>(static_cast<const char *>(page) + relay::kRelayNotesAt)->mark;
    munmap(page, relay::kInputCountSize);
    return mark;
}

// Relays killed one after another under one-shots, each followed by one that finds the console again: an answer
// cut by a death is the start of the client's own, no mark ever reaches a client or the log, and every answer
// given whole is exact.
TEST(RelayStress, AnswersStayEachClientsOwnAndNoMarkShowsAcrossRelaysKilledUnderLoad)
{
    const std::string dir = make_temp_dir();
    ServiceManager manager(dir);
    Relay relay = start_relay(kLogUnbounded, manager.environment(), dir);
    ASSERT_TRUE(manager.wait_for("READY=1")) << read_file(relay.err);
    const std::string socket = relay.socket, log = relay.log;
    std::set<std::string> marks = {kept_mark(manager)};
    ASSERT_FALSE(marks.begin()->empty());
    std::mutex marks_lock;
    Tally tally;
    std::atomic<bool> done{false};
    std::atomic<long> cut{0};
    auto one_shots = [&](int who) {
        for (long n = 0; !done; ++n) {
            int fd = -1;
            try {
                fd = connect_for_stress(socket);
            } catch (const std::exception &) {
                usleep(5000); // no relay serves for a moment
                continue;
            }
            const std::string token = "k" + std::to_string(who) + "-" + std::to_string(n);
            try {
                send_frame(fd, relay::kCommand, "echo " + token);
            } catch (const std::exception &) {
                // The relay died between the connect and the line: nothing was sent.
                close(fd);
                ++cut;
                continue;
            }
            const std::string got = answer(fd);
            close(fd);
            const std::string whole = token + "\n";
            if (got == whole) {
                ++tally.one_shot;
                continue;
            }
            // Cut short: what came before the relay's end is the start of this client's own answer.
            ++cut;
            const std::string came = got.substr(0, got.find('<'));
            bool marked = false;
            {
                std::lock_guard<std::mutex> held(marks_lock);
                for (const std::string &mark : marks)
                    marked = marked || got.find(mark) != std::string::npos;
            }
            if (marked || whole.compare(0, came.size(), came) != 0)
                tally.check("k" + std::to_string(who), whole + " or its start, cut", got);
        }
    };
    std::vector<std::thread> clients;
    const JoinedOnExit joined{done, clients};
    for (int who = 0; who < 6; ++who)
        clients.emplace_back(one_shots, who);
    std::mt19937 random(std::random_device{}());
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(stress_seconds());
    int kills = 0, fresh = 0;
    while (std::chrono::steady_clock::now() < end || kills < 5) {
        usleep(20000 + random() % 150000);
        kill(relay.pid, SIGKILL);
        wait_relay(relay);
        ++kills;
        // The socket the service manager keeps takes connections at once: the relay has started once it says
        // what console it serves (on its standard error, which is its own).
        relay = start_relay(kLogUnbounded, manager.environment(), dir, -1, Programs{}, manager.kept());
        ASSERT_TRUE(wait_until([&] {
            const std::string said = read_file(relay.err);
            return said.find("found the console again") != std::string::npos ||
                   said.find("start: the console") != std::string::npos;
        })) << "relay "
            << kills << " after a kill, "
            << (relay.ended >= 0 ? "ended " + std::to_string(relay.ended) : process_state(relay.pid))
            << "; its standard error:\n"
            << read_file(relay.err) << "\nthe log ends:\n"
            << tail_of(read_log(log), 3000);
        // A relay killed inside a write leaves a console that takes no more commands: the service is started
        // anew then, as an operator would.
        if (read_file(relay.err).find("cannot be finished") != std::string::npos) {
            EXPECT_EQ(stop_relay(relay), 0);
            manager.forget();
            relay = start_relay(kLogUnbounded, manager.environment(), dir);
            // The new console's mark, once the service manager keeps its page in place of the old one's.
            std::string mark;
            ASSERT_TRUE(wait_until([&] {
                mark = kept_mark(manager);
                std::lock_guard<std::mutex> held(marks_lock);
                return !mark.empty() && marks.count(mark) == 0;
            })) << "no new console's page kept; the relay's standard error:\n"
                << read_file(relay.err);
            std::lock_guard<std::mutex> held(marks_lock);
            marks.insert(mark);
            ++fresh;
        }
    }
    done = true;
    for (std::thread &client : clients)
        client.join();
    EXPECT_EQ(stop_relay(relay), 0) << read_file(relay.err);
    std::printf("answers: %ld whole, %ld cut by %d relays killed (%d consoles started anew)\n", tally.one_shot.load(),
                cut.load(), kills, fresh);
    for (const std::string &wrong : tally.wrong)
        ADD_FAILURE() << wrong;
    EXPECT_GT(tally.one_shot.load(), 0);
    const std::string written = read_file(log);
    for (const std::string &mark : marks)
        EXPECT_EQ(written.find(mark), std::string::npos) << "a mark in the log " << log;
    if (tally.wrong.empty())
        std::filesystem::remove_all(dir);
}

} // namespace
