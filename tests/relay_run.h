// SPDX-License-Identifier: Apache-2.0
// Test helpers for switch-console-relay: start a relay on the emulated library in a folder of its own, speak its
// protocol as a client would, and run switch-console-cmd against it.
#pragma once

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <functional>
#include <string>

#include "../src/protocol/protocol.h"
#include "console_run.h"

// How the log names this test's own uid.
inline std::string own_uid()
{
    return "uid=" + std::to_string(geteuid());
}

struct Relay {
    std::string dir, socket, log, err;
    pid_t pid = -1;
    int ended = -1; // the exit status of a relay that ended while it was started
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

// Starts a relay with the given options after its own, as the given uid (and the same gid) when run_as is not -1;
// it is ready for clients once its socket takes a connection (or it has ended).
inline Relay start_relay(const std::vector<std::string> &options = {}, const std::vector<std::string> &env = {},
                         const std::string &dir_given = "", int run_as = -1)
{
    Relay relay;
    relay.dir = dir_given.empty() ? make_temp_dir() : dir_given;
    relay.socket = relay.dir + "/shell.sock";
    relay.log = relay.dir + "/console.log";
    relay.err = relay.dir + "/relay.err." + std::to_string(std::rand());
    std::vector<std::string> args = emulated(SWITCH_CONSOLE_RELAY_PATH);
    // The relay starts its console as a command of its own: in a cross build, one that runs it under the emulator.
    args.insert(args.end(), {"--console", SWITCH_CONSOLE_RUN_PATH, "--socket", relay.socket, "--log", relay.log});
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> env_text = emulator_environment(SAI_EMULATOR_DIR, env);
    std::vector<char *> argv = c_strings(args), envp = c_strings(env_text);
    relay.pid = fork();
    if (relay.pid == 0) {
        int err = open(relay.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDONLY);
        if (err < 0 || null < 0 || dup2(err, 2) < 0 || dup2(null, 0) < 0)
            _exit(127);
        if (run_as >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(run_as)) != 0 ||
                            setuid(static_cast<uid_t>(run_as)) != 0))
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    wait_until([&] {
        if (waitpid(relay.pid, &status, WNOHANG) == relay.pid) {
            relay.ended = exit_code(status);
            return true;
        }
        return can_connect(relay.socket);
    });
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
    bool ended = wait_until([&] { return waitpid(relay.pid, &status, WNOHANG) == relay.pid; }, 30000);
    if (!ended) {
        kill(relay.pid, SIGKILL);
        waitpid(relay.pid, &status, 0);
    }
    relay.pid = -1;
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

inline Frame read_frame(int fd)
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
