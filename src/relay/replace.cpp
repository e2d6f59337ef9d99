// SPDX-License-Identifier: Apache-2.0
// The relay's program replaced under a running console: checked, its state carried in a memory file, executed.
#include "replace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "program_run.h"

namespace relay {

namespace {

// Hands a running process over to another program in two steps: a trial run of the candidate,
// judged by its exit status and last line, then an execv that keeps the process id and the open
// descriptors. The state crosses in a memory file whose descriptor number travels in an
// environment variable, where the program started this way looks for it.
constexpr int kCheckSeconds = 10;

// The pointers lead into the strings of kept, which must outlive them and stay unchanged until
// execv has read them.
std::vector<char *> c_strings(const std::string &path, const std::vector<std::string> &arguments,
                              std::vector<std::string> *kept)
{
    *kept = arguments;
    kept->insert(kept->begin(), path);
    std::vector<char *> argv;
    for (std::string &argument : *kept)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// Every descriptor the state names, which the new program must find open.
std::vector<int> carried_descriptors(const RelayState &state)
{
    std::vector<int> fds = {state.listener,     state.lock,          state.console.in,      state.console.out,
                            state.console.page, state.console.pidfd, state.console.control, state.metrics};
    for (const auto &[id, client] : state.clients.clients)
        fds.push_back(client.fd);
    for (const LeavingClient &gone : state.clients.leaving)
        fds.push_back(gone.fd);
    return fds;
}

// execv closes what is marked close-on-exec, so the mark is cleared just before it, and set again
// if it fails, lest later children inherit these descriptors.
void set_close_on_exec(const std::vector<int> &fds, bool close)
{
    for (int fd : fds)
        if (fd >= 0)
            fcntl(fd, F_SETFD, close ? FD_CLOEXEC : 0);
}

} // namespace

std::string own_program()
{
    // Read once, at the first call: after the program file is unlinked, Linux shows this link with
    // " (deleted)" at its end.
    static const std::string path = [] {
        char buffer[4096];
        ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }();
    return path;
}

std::string check_successor(const std::string &path, const std::vector<std::string> &arguments, std::string *version)
{
    std::vector<std::string> checked = arguments;
    checked.insert(checked.end(), {"--check", "--takes-over", std::to_string(kStateLayout)});
    const ProgramRun run = run_program(path, checked, kCheckSeconds * 1000, kStateVariable);
    if (!run.failed.empty())
        return run.failed;
    std::string said = run.said;
    const int status = run.status;
    const bool timed_out = run.timed_out;
    // With status 0, "ready\ntakes over: 2\n" gives the last line "takes over: 2" and the version
    // "2"; with its final newline left on, the last line would be empty.
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    // Its own words, one line: the last, which a check ends with.
    std::string last = said.substr(said.rfind('\n') == std::string::npos ? 0 : said.rfind('\n') + 1);
    const std::string program = "the new relay " + path;
    if (timed_out)
        return program + " did not answer its check within " + std::to_string(kCheckSeconds) + " s";
    // WEXITSTATUS means something only for a program that exited, so an end by signal is dealt
    // with first.
    if (WIFSIGNALED(status))
        return program + " was ended by signal " + std::to_string(WTERMSIG(status)) + " in its check";
    const std::string kTakes = "takes over: ";
    if (WEXITSTATUS(status) == 0 && last.compare(0, kTakes.size(), kTakes) == 0) {
        *version = last.substr(kTakes.size());
        return "";
    }
    if (WEXITSTATUS(status) == 127 && last.empty())
        last = "it could not be run (a library it needs is missing?)";
    // Status 0 gets here only without the "takes over: " line, so what was said last is no reason
    // and is replaced.
    if (last.empty() || (WEXITSTATUS(status) == 0))
        last =
            "it is not a relay that can take over this one (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return program + " cannot start: " + last;
}

std::string replace_program(const std::string &path, const std::vector<std::string> &arguments, const RelayState &state)
{
    const std::string bytes = write_state(state);
    // No close-on-exec flag, so that the file stays open across execv.
    int file = memfd_create("switch-console-relay-state", 0);
    if (file < 0)
        return std::string("memfd_create: ") + std::strerror(errno);
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = write(file, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += static_cast<size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            const std::string why = std::string("writing the state: ") + std::strerror(errno);
            close(file);
            return why;
        }
    }
    // The writes leave the offset at the end, and execv keeps it: without this the new program
    // would read nothing.
    lseek(file, 0, SEEK_SET);
    const std::vector<int> fds = carried_descriptors(state);
    set_close_on_exec(fds, false);
    setenv(kStateVariable, std::to_string(file).c_str(), 1);
    std::vector<std::string> kept;
    std::vector<char *> argv = c_strings(path, arguments, &kept);
    execv(argv[0], argv.data());
    // Reached only when execv failed; errno is saved before the clean-up can change it.
    const std::string why = "cannot run " + path + ": " + std::strerror(errno);
    unsetenv(kStateVariable);
    set_close_on_exec(fds, true);
    close(file);
    return why;
}

// True means that a state was carried, not that it could be read: on a failed read *why is set, so
// the caller has to look at both.
bool carried_state(RelayState *state, std::string *why)
{
    const char *named = std::getenv(kStateVariable);
    if (named == nullptr)
        return false;
    const int file = std::atoi(named);
    // Programs started later must not inherit a number that no longer names the file.
    unsetenv(kStateVariable);
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(file, chunk, sizeof(chunk));
        if (n > 0)
            bytes.append(chunk, static_cast<size_t>(n));
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    close(file);
    if (!read_state(bytes, state)) {
        *why = "the state carried from the relay before cannot be read (" + std::to_string(bytes.size()) + " bytes)";
        return true;
    }
    return true;
}

} // namespace relay
