// SPDX-License-Identifier: Apache-2.0
// Tests of what a console starts with, whichever relay started it: one started fresh, one that replaced itself once
// or twice, one that took over from a relay that died. A console must get the same signal mask, ignored signals,
// limits, umask, priority, environment and descriptors from each, and be interruptible.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay_run.h"
#include "service_manager.h"

namespace {

// What /proc says of a process that it got from the one that started it, in a form that compares across starts.
struct Inherited {
    std::string blocked, ignored, umask, nice, limits, environment, descriptors;
};

std::string status_field(const std::string &status, const std::string &name)
{
    const size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos)
        return "";
    const size_t from = status.find_first_not_of(" \t", at + name.size() + 2);
    return status.substr(from, status.find('\n', from) - from);
}

// A descriptor's target without what differs between two starts of the same kind of file: a pipe's or socket's
// inode, the name of the relay's standard error (a file of each relay's own in these tests).
std::string kind_of(const std::string &target)
{
    for (const char *kind : {"pipe:", "socket:"})
        if (target.rfind(kind, 0) == 0)
            return kind;
    if (target.find("/relay.err.") != std::string::npos)
        return "the relay's standard error";
    return target;
}

Inherited inherited_by(pid_t pid, const std::string &dir)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    Inherited got;
    const std::string status = "\n" + read_file(proc + "/status");
    got.blocked = status_field(status, "SigBlk");
    got.ignored = status_field(status, "SigIgn");
    got.umask = status_field(status, "Umask");
    const std::string stat = read_file(proc + "/stat");
    // The fields after the command's name, which may hold spaces: the 19th field of all is the nice value.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> after_name(std::istream_iterator<std::string>(fields), {});
    got.nice = after_name.size() > 16 ? after_name[16] : "?";
    got.limits = read_file(proc + "/limits");
    // Variables sorted; the prompt's mark is picked anew at each start, the kind of start is the relay's to say, and
    // each way has a folder of its own.
    std::vector<std::string> variables;
    const std::string environ = read_file(proc + "/environ");
    for (size_t at = 0; at < environ.size();) {
        const size_t end = environ.find('\0', at);
        std::string variable = environ.substr(at, end - at);
        for (const char *name : {"SWITCH_CONSOLE_PROMPT_MARK=", "SWITCH_CONSOLE_BOOT_TYPE="})
            if (variable.rfind(name, 0) == 0)
                variable = std::string(name) + "*";
        for (size_t found; (found = variable.find(dir)) != std::string::npos;)
            variable.replace(found, dir.size(), "<folder>");
        variables.push_back(variable);
        at = end == std::string::npos ? environ.size() : end + 1;
    }
    std::sort(variables.begin(), variables.end());
    for (const std::string &variable : variables)
        got.environment += variable + "\n";
    std::vector<std::pair<int, std::string>> fds;
    for (const auto &entry : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code failed;
        const std::string target = std::filesystem::read_symlink(entry.path(), failed).string();
        fds.emplace_back(std::stoi(entry.path().filename().string()), kind_of(target));
    }
    std::sort(fds.begin(), fds.end());
    for (const auto &[fd, kind] : fds)
        got.descriptors += std::to_string(fd) + " " + kind + "\n";
    return got;
}

// The ignored set this test process would hand a relay, less SIGPIPE, which a console always gets at its default.
std::string ignored_here_but_sigpipe()
{
    const std::string status = "\n" + read_file("/proc/self/status");
    unsigned long long ignored = std::stoull(status_field(status, "SigIgn"), nullptr, 16);
    ignored &= ~(1ull << (SIGPIPE - 1));
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", ignored);
    return text;
}

enum class Step { reload, warm, cold, relay_dies };

struct ConsoleStarted : RelayTest {
    std::string dir, warm_file;

    void start(ServiceManager &manager, const std::vector<std::pair<std::string, int>> &kept = {})
    {
        relay = start_relay({"--warm-boot-file", warm_file}, manager.environment(), dir, -1, Programs{}, kept);
        ASSERT_LT(relay.ended, 0) << read_file(relay.err);
        ASSERT_TRUE(manager.wait_for("READY=1")) << read_file(relay.err);
    }
    pid_t console() const
    {
        const std::string json = run_cmd(relay, {"--who", "--json"}).out;
        const size_t at = json.find("\"console_pid\":");
        return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + std::strlen("\"console_pid\":"));
    }
    void take(Step step, ServiceManager &manager)
    {
        if (step == Step::reload) {
            const ConsoleRun reload = run_cmd(relay, {"--reload"});
            ASSERT_EQ(reload.exit_status, 0) << reload.err;
        } else if (step == Step::relay_dies) {
            kill(relay.pid, SIGKILL);
            wait_relay(relay);
            start(manager, manager.kept());
        } else {
            const std::vector<std::string> asked = step == Step::warm
                                                       ? std::vector<std::string>{"--restart-console"}
                                                       : std::vector<std::string>{"--restart-console", "--cold"};
            const ConsoleRun restart = run_cmd(relay, asked);
            ASSERT_EQ(restart.exit_status, 0) << restart.out << restart.err;
        }
    }
};

TEST_F(ConsoleStarted, EveryWayAConsoleComesToBeGivesItWhatAFreshRelayGivesAndItCanBeInterrupted)
{
    std::string why;
    const bool replaces = relay_can_replace_itself(&why);
    // Under qemu-user /proc shows qemu's own mask and dispositions: compared between the ways, not with fixed values.
    const bool native = std::string(SWITCH_CONSOLE_EMULATOR).empty();
    struct Way {
        const char *name;
        std::vector<Step> steps; // taken after a fresh relay has started its console
        bool replaces;           // needs a relay that can execute its own program again
    };
    const std::vector<Way> ways = {
        {"a fresh relay", {}, false},
        {"a warm restart under a fresh relay", {Step::warm}, false},
        {"a warm restart after a reload", {Step::reload, Step::warm}, true},
        {"a warm restart after two reloads", {Step::reload, Step::reload, Step::warm}, true},
        {"a cold restart after a reload", {Step::reload, Step::cold}, true},
        {"a warm restart by the relay that took over after one died", {Step::relay_dies, Step::warm}, false},
        {"a reload, the relay's death, a warm restart", {Step::reload, Step::relay_dies, Step::warm}, true},
    };
    Inherited fresh;
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        if (way.replaces && !replaces)
            continue;
        dir = make_temp_dir();
        warm_file = dir + "/warm-boot";
        ServiceManager manager(dir);
        start(manager);
        for (Step step : way.steps)
            take(step, manager);
        if (HasFatalFailure())
            return;
        const pid_t pid = console();
        ASSERT_GT(pid, 0);
        const Inherited got = inherited_by(pid, dir);
        if (way.steps.empty())
            fresh = got;
        if (native) {
            EXPECT_EQ(got.blocked, "0000000000000000");
            EXPECT_EQ(got.ignored, ignored_here_but_sigpipe());
        }
        EXPECT_EQ(got.blocked, fresh.blocked);
        EXPECT_EQ(got.ignored, fresh.ignored);
        EXPECT_EQ(got.umask, fresh.umask);
        EXPECT_EQ(got.nice, fresh.nice);
        EXPECT_EQ(got.limits, fresh.limits);
        EXPECT_EQ(got.environment, fresh.environment);
        EXPECT_EQ(got.descriptors, fresh.descriptors);

        ConsoleRun runaway;
        std::thread running([&] { runaway = run_cmd(relay, {"sleep", "20000", "never"}); });
        EXPECT_TRUE(wait_until([&] { return read_log(relay.log).find("] sleep 20000 never\n") != std::string::npos; }));
        const ConsoleRun stop = run_cmd(relay, {"--interrupt"});
        running.join();
        EXPECT_EQ(stop.exit_status, 0) << stop.out << stop.err;
        EXPECT_EQ(runaway.out, "sleep: interrupted\n") << runaway.err;
        EXPECT_EQ(stop_relay(relay), 0) << read_file(relay.err);
        std::filesystem::remove_all(dir);
        relay = Relay();
    }
}

} // namespace
