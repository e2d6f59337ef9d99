// SPDX-License-Identifier: Apache-2.0
// The client's side of the relay's socket: connecting, sending and reading frames, and the exit statuses.
#include "connection.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/paths.h"

#include "columns.h"

// Opens a stream socket to the relay and carries framed messages over it, turning each way the
// link can end into an exit status with a line of text. connect_relay yields the Connection that
// the later calls share: its descriptor, its reader of bytes received but not yet taken, and its
// protocol number, negative until the first frame settles it. Bytes come in through receive, and
// take_frame cuts frames from them without touching the socket. Losing the relay is thrown as
// Ended, while fail and say_and_exit leave the process at once.
extern char **environ;

namespace cmd {

namespace {

// What a system program prints on standard output, if it exits 0 (or whatever its status, when any_status is
// set); "" when it cannot be run.
std::string program_output(const char *path, std::vector<std::string> args, bool any_status = false)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; spawned == 0 && (n = read(out[0], chunk, sizeof(chunk))) != 0;) {
        if (n > 0)
            text.append(chunk, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(out[0]);
    int status = -1;
    while (spawned == 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (spawned != 0 || !WIFEXITED(status) || (WEXITSTATUS(status) != 0 && !any_status))
        return "";
    return text;
}

// An entry of the system's user or group database, as getent prints it, or "". getent reads the databases
// through the system's own modules (files, LDAP, ...), which a statically linked client cannot load.
std::string database_entry(const char *database, const std::string &key)
{
    const std::string line = program_output("/usr/bin/getent", {"getent", database, key});
    return line.substr(0, line.find('\n'));
}

// The groups the socket's access list lets in besides its own group: the relay lets its watch and admin groups in so.
std::vector<gid_t> listed_groups(const std::string &path)
{
    // A version word, then entries of tag, permissions and id; 0x08 tags a named group.
    char acl[1024];
    const ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", acl, sizeof(acl));
    std::vector<gid_t> groups;
    for (ssize_t at = 4; size > 0 && at + 8 <= size; at += 8) {
        uint16_t tag = 0;
        uint32_t id = 0;
        std::memcpy(&tag, acl + at, sizeof(tag));
        std::memcpy(&id, acl + at + 4, sizeof(id));
        if (tag == 0x08)
            groups.push_back(static_cast<gid_t>(id));
    }
    return groups;
}

// Whose the socket is, for one it refused: the groups that would let this user in, and what to do.
std::string whose_socket(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 && stat(relay::folder_of(path).c_str(), &st) != 0)
        return "it is open to root and the socket's group";
    std::vector<gid_t> gids = {st.st_gid};
    for (gid_t gid : listed_groups(path))
        if (std::find(gids.begin(), gids.end(), gid) == gids.end())
            gids.push_back(gid);
    // "name:password:gid:members" for each group, "name:..." for the user.
    const std::string uid = std::to_string(getuid());
    const std::string user = fields_of(database_entry("passwd", uid), 2, ':')[0];
    const std::string you = user.empty() ? "uid " + uid : user + " (uid " + uid + ")";
    std::vector<std::string> names;
    std::string listed;
    for (gid_t gid : gids) {
        const std::vector<std::string> group = fields_of(database_entry("group", std::to_string(gid)), 4, ':');
        names.push_back(group[0].empty() ? std::to_string(gid) : group[0]);
        // The group database may list this user though this process does not carry the group: membership counts
        // from the next login.
        if (listed.empty() && !user.empty() && ("," + group[3] + ",").find("," + user + ",") != std::string::npos)
            listed = names.back();
    }
    std::string open = "it is open to root and ";
    if (names.size() == 1) {
        open += "group " + names[0];
    } else {
        open += "the groups ";
        for (size_t i = 0; i < names.size(); ++i)
            open += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    if (!listed.empty())
        return open + ", and " + you + " is listed in " + listed +
               " but this login does not carry it yet: log in again (or run newgrp " + listed + ")";
    if (names.size() == 1)
        return open + ", and " + you + " is not in it: an administrator can add you (usermod -aG " + names[0] +
               " USER), then log in again";
    return open + ", and " + you + " is in none of them: an administrator can add you (usermod -aG " + names[0] +
           " USER to run commands; the others may watch or administer, as the relay's options say), then log in "
           "again";
}

} // namespace

void say_and_exit(int status, const std::string &line)
{
    std::string text = line + "\n";
    // The status is the same whether or not the line could be written.
    if (write(STDERR_FILENO, text.data(), text.size()) < 0)
        std::exit(status);
    std::exit(status);
}

void fail(int status, const std::string &line)
{
    say_and_exit(status, "switch-console-cmd: " + line);
}

void write_all(int fd, const char *bytes, size_t size)
{
    // A write may take only part of the bytes, so the loop moves on by what was taken; a return of
    // 0 ends the client as an error does.
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            fail(kUsage, std::string("cannot write the output: ") + std::strerror(errno));
        }
    }
}

Connection connect_relay(const Settings &settings)
{
    const std::string &path = settings.socket;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        fail(kNoRelay, "the socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Connection connection;
    connection.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection.fd >= 0 && connect(connection.fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
        return connection;
    const int error = errno;
    if (connection.fd >= 0)
        close(connection.fd);
    // The relay may well be running: the socket is closed to this user, who is told whose it is.
    if (error == EACCES)
        throw Ended{kNoRelay, "refused",
                    "switch-console-cmd: permission denied for " + path + ": " + whose_socket(path)};
    // A path that is there but no socket: said as what it is.
    struct stat there {};
    if (error == ECONNREFUSED && stat(path.c_str(), &there) == 0 && !S_ISSOCK(there.st_mode))
        throw Ended{kNoRelay, "no-relay",
                    "switch-console-cmd: no relay at " + path + ": it is " +
                        (S_ISDIR(there.st_mode)   ? "a folder"
                         : S_ISREG(there.st_mode) ? "a regular file"
                                                  : "not a socket") +
                        ", not a relay's socket"};
    // At the service's own socket, the operator looks for the service.
    const std::string hint = path == Settings{}.socket
                                 ? "is switch-console.service running? systemctl status switch-console"
                                 : "is switch-console-relay running?";
    throw Ended{kNoRelay, "no-relay",
                "switch-console-cmd: no relay at " + path + ": " + std::strerror(error) + " (" + hint + ")"};
}

bool service_coming_back(const Settings &settings)
{
    if (settings.socket != Settings{}.socket)
        return false;
    // Its state first, then its jobs: a restart's job turns from stopping the service to starting it without ever
    // going, so a service found stopped with no job after that was stopped for good (until someone starts it).
    const std::string state =
        program_output("/usr/bin/systemctl", {"systemctl", "is-active", "switch-console.service"}, true);
    const std::string now = state.substr(0, state.find('\n'));
    if (now == "activating" || now == "deactivating" || now == "reloading")
        return true;
    const std::string jobs =
        program_output("/usr/bin/systemctl", {"systemctl", "list-jobs", "--no-legend", "switch-console.service"});
    return jobs.find("switch-console.service") != std::string::npos;
}

Connection connect_waiting(const Settings &settings, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        try {
            return connect_relay(settings);
        } catch (const Ended &ended) {
            const bool time_left = settings.timeout <= 0 || std::chrono::steady_clock::now() < deadline;
            if (ended.kind != "no-relay" || !time_left || !service_coming_back(settings))
                throw;
        }
        usleep(100000);
    }
}

const char kClosedByRelay[] = "switch-console-cmd: the relay closed the connection";

int ms_until(std::chrono::steady_clock::time_point deadline)
{
    // The cast drops fractions, so less than a whole millisecond left already counts as 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int timeout_ms(const Settings &settings)
{
    // A timeout of 2.5 gives 2500; 0 gives -1, which poll takes as no limit.
    return settings.timeout > 0 ? static_cast<int>(settings.timeout * 1000) : -1;
}

std::string seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

void count_answer(char type, const std::string &payload, bool *first_prompt, size_t *answered)
{
    // The payload is a running total, not an increment, and the count never goes down: with 2
    // answered, "5" makes it 5, and a later "3" leaves it at 5.
    if (type == relay::kTaken)
        *answered = std::max(*answered, static_cast<size_t>(std::strtoull(payload.c_str(), nullptr, 10)));
    if (type == relay::kPrompt && !*first_prompt)
        ++*answered;
    if (type == relay::kPrompt)
        *first_prompt = false;
}

std::string relay_words(const std::string &payload)
{
    static const std::string kRelay = "switch-console-relay: ";
    return payload.compare(0, kRelay.size(), kRelay) == 0 ? payload.substr(kRelay.size()) : payload;
}

std::string console_of(const std::string &identity)
{
    const size_t second = identity.find('\t', identity.find('\t') + 1);
    if (second == std::string::npos)
        return "";
    const size_t fourth = identity.find('\t', identity.find('\t', second + 1) + 1);
    return identity.substr(second + 1, fourth == std::string::npos ? std::string::npos : fourth - second - 1);
}

void say_notice(const std::string &text)
{
    const std::string line = "switch-console-cmd: " + relay_words(text) + "\n";
    write_all(STDERR_FILENO, line.data(), line.size());
}

std::string earlier_output(const std::string &lines)
{
    return "--- earlier output ---\n" + lines + "--- now ---\n";
}

void relay_ended(char type, const std::string &payload)
{
    // A refusal means no session was given, so it shares the status of an absent relay; any other
    // type passed here counts as a connection cut short.
    if (type == relay::kRefused)
        throw Ended{kNoRelay, "refused", payload};
    throw Ended{kCutShort, "console-exited", payload};
}

namespace {

// Reads what the socket holds into the reader, waiting at most wait_ms (-1: no limit). Returns false when nothing
// came in time; ends the client when the relay closed the connection.
bool receive(Connection &connection, int wait_ms)
{
    for (;;) {
        pollfd fds{connection.fd, POLLIN, 0};
        int ready = poll(&fds, 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return false;
        char chunk[65536];
        ssize_t n = recv(connection.fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Ended{kCutShort, "console-exited", kClosedByRelay};
        // One recv may bring part of a frame or several, so callers go back to the reader
        // afterwards rather than expect one frame per call.
        connection.reader.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

// When the relay has closed the connection, what it said before it did.
[[noreturn]] void closed_by_relay(Connection &connection)
{
    char type;
    std::string payload;
    for (;;) {
        // Frames already buffered come first, then whatever the socket still holds; types other
        // than a refusal or a message are dropped.
        while (take_frame(connection, &type, &payload))
            if (type == relay::kRefused || type == relay::kMessage)
                relay_ended(type, payload);
        try {
            if (!receive(connection, 0))
                break;
        } catch (const Ended &) {
            break; // nothing more came
        }
    }
    throw Ended{kCutShort, "console-exited", kClosedByRelay};
}

} // namespace

bool take_frame(Connection &connection, char *type, std::string *payload)
{
    for (;;) {
        if (!connection.reader.next(type, payload))
            return false;
        // Only the first frame can be the greeting. It is consumed here and never reaches the
        // caller, and a payload that is no positive number counts as protocol 1.
        if (connection.protocol < 0 && *type == relay::kHello) {
            connection.protocol = std::max(1, std::atoi(payload->c_str()));
            continue;
        }
        // A first frame of another type settles the protocol as 0 and is still handed to the
        // caller.
        if (connection.protocol < 0)
            connection.protocol = 0;
        return true;
    }
}

bool next_frame(Connection &connection, char *type, std::string *payload, int timeout_ms)
{
    // Fixed once, so that partial frames do not extend the wait: with 1000 ms and a chunk after
    // 400, the next wait is about 600. With -1 the deadline is not used.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (take_frame(connection, type, payload))
            return true;
        // Once the time is up the socket is still looked at once, without waiting: a frame already sent counts.
        if (!receive(connection, timeout_ms >= 0 ? ms_until(deadline) : -1))
            return false;
    }
}

int await_protocol(Connection &connection, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    relay::FrameReader &reader = connection.reader;
    while (connection.protocol < 0) {
        // Looks at the type byte without consuming it, so a first frame that is no greeting stays
        // in the reader for the next take_frame. A greeting still incomplete leaves the protocol
        // negative, and the loop reads on.
        if (reader.in.size() - reader.at >= relay::kHeaderSize) {
            char type = reader.in[reader.at];
            std::string payload;
            if (type != relay::kHello)
                connection.protocol = 0;
            else if (reader.next(&type, &payload))
                connection.protocol = std::max(1, std::atoi(payload.c_str()));
            if (connection.protocol >= 0)
                break;
        }
        if (!receive(connection, ms_until(deadline)))
            break;
    }
    // Still negative when the time ran out before the first frame could settle it.
    return connection.protocol;
}

void take_available(Connection &connection)
{
    // Takes at most one chunk and ignores whether anything came; the frames are then drawn with
    // take_frame. A closed connection still throws Ended.
    receive(connection, 0);
}

void send_frame(Connection &connection, char type, const std::string &payload)
{
    std::string frame;
    relay::append_frame(frame, type, payload);
    send_bytes(connection, frame);
}

void send_bytes(Connection &connection, const std::string &frame)
{
    size_t at = 0;
    while (at < frame.size()) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would kill
        // the client, so closed_by_relay can still pass on the relay's last words.
        ssize_t n = send(connection.fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        if (n > 0)
            at += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            closed_by_relay(connection);
    }
}

} // namespace cmd
