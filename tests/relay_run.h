// SPDX-License-Identifier: Apache-2.0
// Test helpers for switch-console-relay: start a relay on the emulated library in a folder of its own, speak its
// protocol as a client would, and run switch-console-cmd against it.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../src/protocol/protocol.h"
#include "../src/relay/log.h"
#include "console_run.h"

// How the log, read by read_log, names this test's own uid.
inline std::string own_uid()
{
    return "uid=" + std::to_string(geteuid());
}

// How the log names this test's user in the relay's events.
inline std::string own_who()
{
    passwd *user = getpwuid(geteuid());
    return (user != nullptr ? std::string(user->pw_name) : std::to_string(geteuid())) + "(" +
           std::to_string(geteuid()) + ")";
}

// The text of an out, part or cmd record, its escapes undone.
inline std::string unescaped(const std::string &text)
{
    std::string bytes;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '\\') {
            bytes += '\\';
            ++at;
        } else if (text[at] == '\\' && at + 3 < text.size() && text[at + 1] == 'x') {
            bytes += static_cast<char>(std::stoi(text.substr(at + 2, 2), nullptr, 16));
            at += 3;
        } else {
            bytes += text[at];
        }
    }
    return bytes;
}

// A log as a reader follows it: the console's output as it was printed, each command on a line of its own as
// "[<user> uid=<uid>] <command>", each event of the relay's as "relay: <event>"; the ends of commands left out.
inline std::string decoded_log(const std::string &log)
{
    std::string plain;
    std::istringstream lines(log);
    auto own_line = [&plain] {
        if (!plain.empty() && plain.back() != '\n')
            plain += '\n';
    };
    for (std::string line; std::getline(lines, line);) {
        const size_t kind_at = line.find(' ') + 1, text_at = line.find(' ', kind_at) + 1;
        const std::string kind = line.substr(kind_at, text_at - kind_at - 1), text = line.substr(text_at);
        if (kind == "out") {
            plain += unescaped(text) + "\n";
        } else if (kind == "part") {
            plain += unescaped(text);
        } else if (kind == "cmd") {
            // user(uid)#client "command"[ arrived=...]
            const size_t open = text.find('('), close = text.find(')'), quote = text.find('"');
            const size_t end = text.rfind('"');
            own_line();
            plain += "[" + text.substr(0, open) + " uid=" + text.substr(open + 1, close - open - 1) + "] " +
                     unescaped(text.substr(quote + 1, end - quote - 1)) + "\n";
        } else if (kind == "relay") {
            own_line();
            plain += "relay: " + text + "\n";
        }
    }
    return plain;
}

inline std::string read_log(const std::string &path)
{
    return decoded_log(read_file(path));
}

struct Relay {
    std::string dir, socket, log, err;
    pid_t pid = -1;
    int ended = -1; // the exit status of a relay that ended while it was started
    int ends = -1;  // where its end is told (see spawner.h)
};

inline bool wait_until(const std::function<bool()> &done, int timeout_ms = 20000)
{
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (done())
            return true;
        usleep(5000);
    }
    return done();
}

inline sockaddr_un unix_address(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// The exit status of a relay, 128 and the signal's number when a signal ended it, as a shell says it.
inline int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline bool can_connect(const std::string &path)
{
    sockaddr_un address = unix_address(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

// The programs a test starts, and the emulated library's folder.
struct Programs {
    std::string relay = SWITCH_CONSOLE_RELAY_PATH;
    std::string console = SWITCH_CONSOLE_RUN_PATH;
    std::string cmd = SWITCH_CONSOLE_CMD_PATH;
    std::string library_dir = SAI_EMULATOR_DIR;
};

// Whether uid (and the same gid) can run the program at path, as the kernel decides it.
inline bool runnable_by(int uid, const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)
            _exit(2);
        _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The built programs as another uid can run them: where they are, when it can reach them there (the build is in a
// folder open to it), else copies in a folder of their own under dir, open to all (in a cross build, run under the
// emulator as the built ones are). *why is set, and nothing given, when neither can be.
inline Programs programs_for(int uid, const std::string &dir, std::string *why)
{
    Programs built;
    if (uid < 0 || (runnable_by(uid, built.relay) && runnable_by(uid, built.console) && runnable_by(uid, built.cmd)))
        return built;
    // Nothing: no program at all, not the built ones a Programs{} names.
    const Programs none{"", "", "", ""};
    namespace fs = std::filesystem;
    constexpr fs::perms kOpenToAll = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec;
    Programs copied;
    const fs::path folder = fs::path(dir) / "programs";
    fs::create_directories(folder / "lib");
    copied.relay = (folder / "switch-console-relay").string();
    copied.console = (folder / "switch-console").string();
    copied.cmd = (folder / "switch-console-cmd").string();
    copied.library_dir = (folder / "lib").string();
    fs::copy_file(built.relay, copied.relay);
    fs::copy_file(built.cmd, copied.cmd);
    const std::string emulator = SWITCH_CONSOLE_EMULATOR;
    if (emulator.empty()) {
        fs::copy_file(built.console, copied.console);
    } else {
        // In a cross build the relay starts its console through a script that runs it under the emulator: the copy
        // has a script of its own, naming the copied program.
        const std::string program = (folder / "switch-console.program").string();
        fs::copy_file(SWITCH_CONSOLE_PATH, program);
        std::ofstream(copied.console) << "#!/bin/sh\nexec " << emulator << " " << program << " \"$@\"\n";
        fs::permissions(copied.console, kOpenToAll);
    }
    fs::copy_file(fs::path(built.library_dir) / "libsai.so.1", folder / "lib" / "libsai.so.1");
    for (const fs::path &path : {fs::path(dir), folder, folder / "lib"})
        fs::permissions(path, kOpenToAll);
    if (!runnable_by(uid, copied.relay)) {
        *why = "uid " + std::to_string(uid) + " cannot run programs copied to " + folder.string();
        return none;
    }
    return copied;
}

// Starts a relay with the given options after its own, as the given uid (and the same gid) when run_as is not -1;
// it is ready for clients once its socket takes a connection (or it has ended).
// With passed, the relay is handed those descriptors at start as the service manager hands those it kept: from 3
// on, named in $LISTEN_FDNAMES.
inline Relay start_relay(const std::vector<std::string> &options = {}, const std::vector<std::string> &env = {},
                         const std::string &dir_given = "", int run_as = -1, const Programs &programs = Programs{},
                         const std::vector<std::pair<std::string, int>> &passed = {})
{
    Relay relay;
    relay.dir = dir_given.empty() ? make_temp_dir() : dir_given;
    relay.socket = relay.dir + "/shell.sock";
    relay.log = relay.dir + "/console.log";
    relay.err = relay.dir + "/relay.err." + std::to_string(std::rand());
    std::vector<std::string> args = emulated(programs.relay);
    // The relay starts its console as a command of its own: in a cross build, one that runs it under the emulator.
    args.insert(args.end(), {"--console", programs.console, "--socket", relay.socket, "--log", relay.log});
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> env_text = emulator_environment(programs.library_dir, env);
    if (!passed.empty()) {
        std::string names;
        for (const auto &[name, fd] : passed)
            names += (names.empty() ? "" : ":") + name;
        env_text.insert(env_text.end(), {"LISTEN_FDS=" + std::to_string(passed.size()), "LISTEN_FDNAMES=" + names,
                                         "LISTEN_PID=" + std::string(24, ' ')});
    }
    Launch launch;
    launch.argv = args;
    launch.envp = env_text;
    launch.listen_pid = !passed.empty();
    for (const auto &[name, fd] : passed)
        launch.passed.push_back(fd);
    launch.run_as = run_as;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err = open(relay.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    launch.streams[0] = null;
    launch.streams[1] = 1; // the test's own
    launch.streams[2] = err;
    Spawned process = null >= 0 && err >= 0 ? spawn(launch) : Spawned{};
    close(null);
    close(err);
    if (process.pid < 0) {
        std::string names;
        for (const auto &[name, fd] : passed)
            names += " " + name;
        throw std::runtime_error("cannot start the relay: " + std::string(std::strerror(errno)) + "; passed " +
                                 std::to_string(passed.size()) + " descriptors:" + names);
    }
    relay.pid = process.pid;
    int status = 0;
    wait_until([&] {
        if (wait_spawned(process, 0, &status)) {
            relay.ended = exit_code(status);
            return true;
        }
        return can_connect(relay.socket);
    });
    relay.ends = process.ended;
    return relay;
}

// Waits for a relay to end and returns its exit status; one that has not ended within 30 s is killed, and -1 returned.
inline int wait_relay(Relay &relay)
{
    if (relay.ended >= 0) {
        relay.pid = -1;
        return relay.ended;
    }
    if (relay.pid < 0)
        return -1;
    int status = 0;
    Spawned process{relay.pid, relay.ends};
    const bool ended = wait_spawned(process, 30000, &status);
    if (!ended) {
        kill(relay.pid, SIGKILL);
        wait_spawned(process, -1, &status);
    }
    relay.pid = -1;
    relay.ends = -1;
    return ended ? exit_code(status) : -1;
}

// Ends a relay as systemd does, and returns its exit status.
inline int stop_relay(Relay &relay, int signal_number = SIGTERM)
{
    if (relay.pid > 0 && relay.ended < 0)
        kill(relay.pid, signal_number);
    return wait_relay(relay);
}

inline int connect_to(const std::string &path)
{
    sockaddr_un address = unix_address(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

inline void send_frame(int fd, char type, const std::string &payload = "")
{
    std::string frame;
    relay::append_frame(frame, type, payload);
    for (size_t at = 0; at < frame.size();) {
        ssize_t n = send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        at += static_cast<size_t>(n);
    }
}

inline bool read_exactly(int fd, char *bytes, size_t size)
{
    for (size_t at = 0; at < size;) {
        ssize_t n = recv(fd, bytes + at, size - at, 0);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

struct Frame {
    char type = 0; // 0: the connection ended, or nothing came within 30 s
    std::string payload;
};

// The next frame, as the relay sent it.
inline Frame read_raw_frame(int fd)
{
    Frame frame;
    char header[relay::kHeaderSize];
    if (!read_exactly(fd, header, sizeof(header)))
        return frame;
    std::string payload(relay::frame_length(header), '\0');
    if (!read_exactly(fd, payload.data(), payload.size()))
        return frame;
    frame.type = header[0];
    frame.payload = std::move(payload);
    return frame;
}

// The next frame but the relay's word of its protocol, which comes first on every connection, and the results of
// lines, which tests that want them read with read_raw_frame.
inline Frame read_frame(int fd)
{
    for (;;) {
        Frame frame = read_raw_frame(fd);
        if (frame.type != relay::kHello && frame.type != relay::kDone)
            return frame;
    }
}

// The output frames up to the next prompt, joined; "" and the frame that ended it otherwise. The relay's word that
// all lines were taken, which follows a prompt, is passed over.
inline std::string read_response(int fd, Frame *ended = nullptr)
{
    std::string out;
    for (;;) {
        Frame frame = read_frame(fd);
        if (frame.type == relay::kOutput) {
            out += frame.payload;
            continue;
        }
        if (frame.type == relay::kTaken)
            continue;
        if (ended != nullptr)
            *ended = frame;
        return out;
    }
}

// A session's answer to its line, up to its prompt: notices passed over, and where one hands the session a command
// another client left running (which a relay does once the console has stayed inside it for a moment, however short
// that command is), that command's output up to its own prompt, which comes first and is not this line's, in
// *taken_over.
inline std::string read_own_answer(int fd, Frame *ended, std::string *taken_over = nullptr)
{
    std::string got;
    bool holding_other = false;
    for (;;) {
        const std::string part = read_response(fd, ended);
        if (holding_other) {
            if (taken_over != nullptr)
                *taken_over += part;
            if (ended->type == relay::kPrompt) {
                holding_other = false;
                continue;
            }
        } else {
            got += part;
        }
        if (ended->type != relay::kNotice)
            return got;
        holding_other = holding_other || relay::takes_over(ended->payload);
    }
}

// Attaches a session on fd and reads what the console prints as it starts, if the session came first; returns the
// frame that ended it, the first prompt when all is well.
inline Frame attach_session(int fd)
{
    send_frame(fd, relay::kAttach);
    Frame first;
    read_response(fd, &first);
    return first;
}

// switch-console-cmd with the given arguments and standard input, against the relay's socket.
inline ConsoleRun run_cmd(const Relay &relay, std::vector<std::string> args, const std::string &input = "",
                          int timeout_seconds = 120)
{
    ConsoleOptions options{input};
    options.program = SWITCH_CONSOLE_CMD_PATH;
    options.args = {"-s", relay.socket};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return run_console(options, timeout_seconds);
}

// What a test of the roles needs to run switch-console-cmd as uid 65534 (nobody, in group 65534 alone): a folder open
// to it for the relays it starts, the programs it can run, and the name of its group. False, with why, where this
// user or machine cannot have it (not root, no group 65534, programs it cannot reach).
struct Nobody {
    std::string dir, group;
    Programs programs;
};
inline bool nobody_can_run(Nobody *nobody, std::string *why)
{
    if (geteuid() != 0) {
        *why = "needs root, to run clients as another uid";
        return false;
    }
    group *nogroup = getgrgid(65534);
    if (nogroup == nullptr) {
        *why = "no group 65534 to give a role to";
        return false;
    }
    nobody->dir = make_temp_dir();
    nobody->programs = programs_for(65534, nobody->dir, why);
    if (nobody->programs.cmd.empty())
        return false;
    chmod(nobody->dir.c_str(), 0755);
    nobody->group = nogroup->gr_name;
    return true;
}

// switch-console-cmd run as uid 65534 (gid 65534 alone), with the given arguments against the relay.
inline ConsoleRun as_nobody(const Relay &relay, const Programs &programs, const std::vector<std::string> &args,
                            int timeout_seconds = 30)
{
    ConsoleOptions options;
    options.program = programs.cmd;
    options.args = {"-s", relay.socket};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.run_as = 65534;
    return run_console(options, timeout_seconds);
}

// switch-console-cmd started and left running, its standard output and error in files under dir; ended with SIGTERM
// when it is let go. A second one in the same folder takes a name of its own.
struct RunningCmd {
    Spawned process;
    std::string out, err;

    // input: the file standard input reads.
    RunningCmd(const std::string &dir, const std::vector<std::string> &arguments,
               const std::string &input = "/dev/null")
        : out(dir + "/cmd.out." + std::to_string(std::rand())), err(out + ".err")
    {
        Launch launch;
        launch.argv = emulated(SWITCH_CONSOLE_CMD_PATH);
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        launch.envp = emulator_environment(SAI_EMULATOR_DIR, {});
        launch.streams[0] = open(input.c_str(), O_RDONLY | O_CLOEXEC);
        launch.streams[1] = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        launch.streams[2] = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (launch.streams[0] >= 0 && launch.streams[1] >= 0 && launch.streams[2] >= 0)
            process = spawn(launch);
        for (int fd : launch.streams)
            close(fd);
        if (process.pid < 0)
            throw std::runtime_error("cannot start switch-console-cmd");
    }
    RunningCmd(const RunningCmd &) = delete;
    RunningCmd &operator=(const RunningCmd &) = delete;
    ~RunningCmd()
    {
        int status = 0;
        if (process.ended >= 0) {
            kill(process.pid, SIGTERM);
            wait_spawned(process, -1, &status);
        }
    }

    pid_t pid() const
    {
        return process.pid;
    }
    // Waits at most timeout_ms (-1: for ever) for it to end: true, with its wait status, once it has.
    bool ended(int timeout_ms, int *status)
    {
        return wait_spawned(process, timeout_ms, status);
    }
};

// Whether a relay can execute its own program again, as a replacement does: in a cross build only where the
// kernel hands the arm64 program to qemu itself (binfmt_misc), which the harness does not rely on elsewhere.
inline bool relay_can_replace_itself(std::string *why)
{
    if (std::string(SWITCH_CONSOLE_EMULATOR).empty())
        return true;
    std::ifstream entry("/proc/sys/fs/binfmt_misc/qemu-aarch64");
    std::string state;
    if (entry && std::getline(entry, state) && state == "enabled")
        return true;
    *why = "under qemu-user without a binfmt_misc handler, a program cannot execute its own arm64 program again";
    return false;
}

// Whether the console's SigCgt in /proc is its library's: under qemu-user it is qemu's, which catches every signal
// to hand it on.
inline bool signal_dispositions_are_the_librarys(std::string *why)
{
    if (std::string(SWITCH_CONSOLE_EMULATOR).empty())
        return true;
    *why = "under qemu-user the console's SigCgt shows qemu's handlers, not the library's";
    return false;
}

inline void remove_tree(const std::string &dir)
{
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << dir;
}

inline pid_t console_pid(const Relay &relay)
{
    std::string log = read_log(relay.log);
    size_t at = log.find("relay: start: the console ");
    at = at == std::string::npos ? at : log.find(", pid ", at);
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 6);
}

// Reads frames up to the next prompt and returns the output and the relay's count of lines taken, if it came.
inline std::string read_until_prompt(int fd)
{
    std::string out;
    for (Frame frame = read_frame(fd); frame.type != relay::kPrompt; frame = read_frame(fd)) {
        if (frame.type == 0)
            return out + "<ended>";
        if (frame.type == relay::kOutput)
            out += frame.payload;
        else if (frame.type != relay::kTaken)
            out += "<" + std::string(1, frame.type) + ":" + frame.payload + ">";
    }
    return out;
}

// The last bytes of a text, for what a failure shows.
inline std::string tail_of(const std::string &text, size_t bytes)
{
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

// A test that starts a relay: whatever happens, the relay is killed and its folder removed at the end.
struct RelayTest : ::testing::Test {
    Relay relay;
    void TearDown() override
    {
        if (relay.pid > 0)
            stop_relay(relay, SIGKILL);
        if (!relay.dir.empty())
            std::filesystem::remove_all(relay.dir);
    }
};

// The relay's black-box tests, in files by subject, under the name their results have always had.
struct RelayFixture : RelayTest {};

// For a test that counts what the whole log holds however much it runs: a bound so large that it never rotates the
// log nor leaves output out.
const std::vector<std::string> kLogUnbounded = {"--log-max-bytes", "1024G"};

// What a process is doing, for a failure's message: its program, its state, where it waits and the system call.
inline std::string process_state(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string exe(4096, '\0');
    const ssize_t n = readlink((proc + "/exe").c_str(), exe.data(), exe.size());
    exe.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::string state;
    for (const std::string &line : split_lines(read_file(proc + "/status")))
        if (line.rfind("State:", 0) == 0)
            state = line.substr(7);
    return "pid " + std::to_string(pid) + " runs " + exe + ", " + state + ", waiting in " + read_file(proc + "/wchan") +
           ", system call " + read_file(proc + "/syscall") + "; stack:\n" + read_file(proc + "/stack");
}

// Threads told to stop (done set) and joined however the scope is left, a fatal assertion's return included: else
// a joinable thread's end aborts the whole run, and the assertion's message with it.
struct JoinedOnExit {
    std::atomic<bool> &done;
    std::vector<std::thread> &threads;
    ~JoinedOnExit()
    {
        done = true;
        for (std::thread &thread : threads)
            if (thread.joinable())
                thread.join();
    }
};

// How long a stress test runs: SWITCH_CONSOLE_STRESS_SECONDS, 3 s by default.
inline double stress_seconds()
{
    const char *seconds_text = std::getenv("SWITCH_CONSOLE_STRESS_SECONDS");
    return seconds_text != nullptr ? std::atof(seconds_text) : 3;
}
