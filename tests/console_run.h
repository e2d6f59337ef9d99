// SPDX-License-Identifier: Apache-2.0
// Test helpers: run switch-console as a child process with given input, arguments and environment, and read back its
// output, its exit and the emulated library's trace.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "spawner.h"

extern char **environ;

// A fresh folder of its own under TMPDIR (or /tmp).
inline std::string make_temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/switch-console-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    return pattern;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Where the console's standard input comes from and where its standard output and error go. Stdout::pipe is read
// by the test as the console writes, which lets it wait for prompts and read slowly; Stdout::terminal is the same
// through a pseudo-terminal in raw mode, where a write interrupted by a signal can be partial.
enum class Stdin { pipe, closed, path };
enum class Stdout { capture, closed, path, broken_pipe, pipe, terminal };
enum class Stderr { capture, closed };

inline const std::string kPrompt = "BCM.0> ";

struct Piece {
    std::string text;
    size_t prompts;
};

struct ConsoleOptions {
    std::string input;             // written to the console's standard input through a pipe
    std::vector<std::string> env;  // NAME=value pairs for the emulated library
    std::vector<std::string> args; // command-line arguments after the program name
    std::string library_dir = SAI_EMULATOR_DIR;
    Stdin stdin_from = Stdin::pipe;
    Stdout stdout_to = Stdout::capture;
    std::string path;            // the file for Stdin::path or Stdout::path
    bool ignore_sigpipe = false; // start the console with SIGPIPE ignored, as some shells and daemons do
    Stderr stderr_to = Stderr::capture;
    // With Stdout::pipe: input written piece by piece after the input above, each piece once the output holds its
    // number of prompts, and pause_ms after that.
    std::vector<Piece> pieces;
    int pause_ms = 0;
    size_t read_chunk = 65536; // with Stdout::pipe: the most read at once, and the pause after each read
    int read_pause_us = 0;
    int pipe_size = 0;                  // with Stdout::pipe: the pipe's capacity, when not the system's default
    size_t close_output_at_prompts = 0; // with Stdout::pipe: stop reading, closing the pipe, once it held so many
    long address_space_kib = 0;         // the child's RLIMIT_AS, as ulimit -v gives it; 0 for none
    std::string program = SWITCH_CONSOLE_PATH;
    int run_as = -1; // as root: the uid and gid (and no other group) the child runs as, once its streams are open
};

struct ConsoleRun {
    std::string out;
    std::string err;
    int exit_status = -1; // -1 when the console did not exit by itself
    int signal = 0;       // the signal that ended it, if one did
    bool timed_out = false;
    bool prompt_timed_out = false;  // a prompt the pieces waited for did not come
    std::vector<std::string> trace; // the emulator's trace, one call a line
};

inline size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// This process's environment for a child on the emulated library in library_dir: the emulator's own controls and the
// loader path replaced, the given NAME=value pairs added.
inline std::vector<std::string> emulator_environment(const std::string &library_dir,
                                                     const std::vector<std::string> &extra)
{
    // Whatever the environment holds of the emulator, the console, the relay or a service manager is left out, so
    // that only what a test sets itself counts (a container's NOTIFY_SOCKET, say).
    static const char *const kOwn[] = {"SAI_EMULATOR_", "SWITCH_CONSOLE_", "LD_LIBRARY_PATH=", "NOTIFY_SOCKET=",
                                       "LISTEN_FDS=",   "LISTEN_PID=",     "LISTEN_FDNAMES="};
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        bool own = false;
        for (const char *prefix : kOwn)
            own = own || std::strncmp(*e, prefix, std::strlen(prefix)) == 0;
        if (!own)
            env.emplace_back(*e);
    }
    env.push_back("LD_LIBRARY_PATH=" + library_dir);
    // Consoles of tests run side by side: none takes the switch's lock unless a test gives one.
    env.push_back("SWITCH_CONSOLE_LOCK=");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

inline std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The words that start a built program: in a cross build the emulator and its options come first.
inline std::vector<std::string> emulated(const std::string &program)
{
    std::vector<std::string> words = words_of(SWITCH_CONSOLE_EMULATOR);
    words.push_back(program);
    return words;
}

// The null-terminated array of C strings that exec takes, pointing into words.
inline std::vector<char *> c_strings(std::vector<std::string> &words)
{
    std::vector<char *> pointers;
    for (auto &word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The emulator's quoting of shell input in its trace: printable ASCII as it is, other bytes as \xHH.
inline std::string trace_quoted(const std::string &bytes)
{
    std::string text = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof(escape), "\\x%02x", c);
            text += escape;
        }
    }
    return text + "\"";
}

// The trace lines of the calls that reach the shell, in order.
inline std::vector<std::string> shell_calls(const ConsoleRun &run)
{
    std::vector<std::string> calls;
    for (const auto &line : run.trace)
        if (line.rfind("sh_process_command ", 0) == 0)
            calls.push_back(line);
    return calls;
}

inline std::string shell_call(const std::string &bytes)
{
    return "sh_process_command unit=0 " + trace_quoted(bytes);
}

// The trace lines that the given commands leave when they reach the shell, in order.
inline std::vector<std::string> shell_calls_of(const std::vector<std::string> &commands)
{
    std::vector<std::string> calls;
    for (const auto &command : commands)
        calls.push_back(shell_call(command));
    return calls;
}

inline bool trace_has(const ConsoleRun &run, const std::string &prefix)
{
    for (const auto &line : run.trace)
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

inline ConsoleRun run_console(const ConsoleOptions &options, int timeout_seconds = 120)
{
    const std::string dir = make_temp_dir();
    const std::string out_path = dir + "/out", err_path = dir + "/err", trace_path = dir + "/trace";

    std::vector<std::string> env_text = emulator_environment(options.library_dir, {"SAI_EMULATOR_TRACE=" + trace_path});
    env_text.insert(env_text.end(), options.env.begin(), options.env.end());
    std::vector<char *> envp = c_strings(env_text);

    // SWITCH_CONSOLE_WRAPPER runs every console under a tool, valgrind for one, given as words split on spaces.
    std::vector<std::string> arg_text = emulated(options.program);
    if (const char *wrapper = getenv("SWITCH_CONSOLE_WRAPPER")) {
        std::vector<std::string> tool = words_of(wrapper);
        arg_text.insert(arg_text.begin(), tool.begin(), tool.end());
    }
    arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv = c_strings(arg_text);

    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    if (options.pipe_size > 0)
        fcntl(from_child[0], F_SETPIPE_SZ, options.pipe_size);
    int terminal = -1;
    std::string terminal_name;
    if (options.stdout_to == Stdout::terminal) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 || ptsname(terminal) == nullptr)
            throw std::runtime_error("no pseudo-terminal");
        terminal_name = ptsname(terminal);
    }
    // The console's streams, opened here: -1 leaves one closed, and one that cannot be opened ends the run as a
    // program that could not start would (127) rather than standing in for it.
    Launch launch;
    launch.argv = arg_text;
    launch.envp = env_text;
    launch.search_path = true;
    launch.ignore_sigpipe = options.ignore_sigpipe;
    launch.address_space_kib = options.address_space_kib;
    launch.run_as = options.run_as;
    std::vector<int> opened;
    auto own = [&](int fd) {
        if (fd >= 0)
            opened.push_back(fd);
        return fd;
    };
    int &in = launch.streams[0], &out = launch.streams[1], &err = launch.streams[2];
    if (options.stdin_from == Stdin::pipe)
        in = to_child[0];
    else if (options.stdin_from == Stdin::path)
        in = own(open(options.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (options.stdout_to == Stdout::capture)
        out = own(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    else if (options.stdout_to == Stdout::path)
        out = own(open(options.path.c_str(), O_WRONLY | O_CLOEXEC));
    else if (options.stdout_to == Stdout::broken_pipe || options.stdout_to == Stdout::pipe)
        out = from_child[1];
    // With Stdout::broken_pipe no one reads the console's output pipe, from before it starts: its first write finds
    // the reader gone.
    if (options.stdout_to == Stdout::broken_pipe) {
        close(from_child[0]);
        from_child[0] = -1;
    } else if (options.stdout_to == Stdout::terminal) {
        out = own(open(terminal_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios raw{};
        if (out >= 0 && tcgetattr(out, &raw) == 0) {
            cfmakeraw(&raw);
            if (tcsetattr(out, TCSANOW, &raw) != 0)
                out = -2;
        } else {
            out = -2;
        }
    }
    if (options.stderr_to == Stderr::capture)
        err = own(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const bool streams_open = (in >= 0 || options.stdin_from == Stdin::closed) &&
                              (out >= 0 || options.stdout_to == Stdout::closed) &&
                              (err >= 0 || options.stderr_to == Stderr::closed);
    Spawned console = streams_open ? spawn(launch) : Spawned{};
    for (int fd : opened)
        close(fd);
    if (streams_open && console.pid < 0)
        throw std::runtime_error("spawn failed");
    close(from_child[1]);
    close(to_child[0]);
    int output = from_child[0];
    if (options.stdout_to == Stdout::terminal) {
        close(output);
        output = terminal;
    } else if (options.stdout_to != Stdout::pipe && output >= 0) {
        close(output);
        output = -1;
    }

    // Feed the input and read the output without blocking, so a console that stops reading or writing cannot hang
    // the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    auto remaining_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(left.count() > 0 ? left.count() : 0);
    };
    // A prompt the pieces wait for must come within this time.
    const auto prompt_wait = std::chrono::seconds(20);
    fcntl(to_child[1], F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);

    ConsoleRun run;
    std::string pending = options.input;
    size_t pieces_sent = 0;
    auto waiting_since = std::chrono::steady_clock::now();
    bool prompt_seen = false;
    auto prompt_seen_at = waiting_since;
    int input = to_child[1];
    std::vector<char> chunk(options.read_chunk);
    while ((input >= 0 || output >= 0) && remaining_ms() > 0 && !run.prompt_timed_out) {
        if (pending.empty() && input >= 0) {
            if (pieces_sent == options.pieces.size()) {
                close(input);
                input = -1;
            } else if (!prompt_seen && count_of(run.out, kPrompt) >= options.pieces[pieces_sent].prompts) {
                prompt_seen = true;
                prompt_seen_at = std::chrono::steady_clock::now();
            } else if (prompt_seen && std::chrono::steady_clock::now() >=
                                          prompt_seen_at + std::chrono::milliseconds(options.pause_ms)) {
                pending = options.pieces[pieces_sent++].text;
                prompt_seen = false;
                waiting_since = std::chrono::steady_clock::now();
            } else if (!prompt_seen && std::chrono::steady_clock::now() > waiting_since + prompt_wait) {
                run.prompt_timed_out = true;
            }
        }
        pollfd fds[2] = {{pending.empty() ? -1 : input, POLLOUT, 0}, {output, POLLIN, 0}};
        int ready = poll(fds, 2, (pending.empty() && input >= 0) || output < 0 ? 2 : 100);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t n = write(input, pending.data(), pending.size());
            if (n > 0)
                pending.erase(0, static_cast<size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                pending.clear();
                close(input);
                input = -1;
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(output, chunk.data(), chunk.size());
            if (n > 0) {
                run.out.append(chunk.data(), static_cast<size_t>(n));
                if (options.read_pause_us > 0)
                    usleep(static_cast<useconds_t>(options.read_pause_us));
                if (options.close_output_at_prompts > 0 &&
                    count_of(run.out, kPrompt) >= options.close_output_at_prompts) {
                    close(output);
                    output = -1;
                }
            } else if (n == 0 || errno != EINTR) {
                // A terminal whose other side has closed reads as EIO.
                close(output);
                output = -1;
            }
        }
    }
    if (input >= 0)
        close(input);
    if (output >= 0)
        close(output);

    int status = W_EXITCODE(127, 0);
    if (console.pid > 0 && !wait_spawned(console, run.prompt_timed_out ? 0 : remaining_ms(), &status)) {
        kill(console.pid, SIGKILL);
        wait_spawned(console, -1, &status);
        run.timed_out = !run.prompt_timed_out;
    }
    if (WIFEXITED(status))
        run.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);

    if (options.stdout_to != Stdout::pipe && options.stdout_to != Stdout::terminal)
        run.out = read_file(out_path);
    run.err = read_file(err_path);
    run.trace = split_lines(read_file(trace_path));
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    unlink(trace_path.c_str());
    rmdir(dir.c_str());
    return run;
}

// What a shell command prints, standard output and error together, and its wait status in *status: started
// through the spawner, so that a test may run one while its threads start clients.
inline std::string shell_output(const std::string &command, int *status)
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    Launch launch;
    launch.argv = {"/bin/sh", "-c", command};
    for (char **e = environ; *e != nullptr; ++e)
        launch.envp.push_back(*e);
    launch.streams[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    launch.streams[1] = launch.streams[2] = pipe_ends[1];
    Spawned shell = spawn(launch);
    close(launch.streams[0]);
    close(pipe_ends[1]);
    std::string said;
    char chunk[4096];
    for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof(chunk))) != 0;)
        if (n > 0)
            said.append(chunk, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    close(pipe_ends[0]);
    *status = W_EXITCODE(127, 0);
    if (shell.pid > 0)
        wait_spawned(shell, -1, status);
    return said;
}

// What every run prints before the first prompt, given the result line's two numbers.
inline std::string console_start(int query_status = 0, int create_status = 0)
{
    return "Result: api query " + std::to_string(query_status) + ", create_switch=" + std::to_string(create_status) +
           "\n\nType Broadcom Diag commands; run \"bsh\" to enter BCMLT, run \"cint\" to enter CINT.\n";
}
