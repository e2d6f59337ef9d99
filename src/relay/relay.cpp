// SPDX-License-Identifier: Apache-2.0
// switch-console-relay: runs the console as its child and serves its diagnostic shell on a Unix socket to local
// clients, their commands serialised through the console's one input, every command and all output logged.
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

#if __has_include(<systemd/sd-daemon.h>) && defined(SWITCH_CONSOLE_WITH_SYSTEMD)
#include <systemd/sd-daemon.h>
#else
// Without libsystemd there is no service manager to tell.
static int sd_notify(int, const char *)
{
    return 0;
}
#endif

#include "protocol.h"

namespace {

struct Options {
    std::string console = SWITCH_CONSOLE_DEFAULT_PATH;
    std::string socket = "/run/switch-console/shell.sock";
    std::string group = "root";
    std::string log = "/var/log/switch-console/console.log";
    size_t max_behind = 256u << 20;
};

enum class Mode { command, attached, watcher };

struct Client {
    int fd = -1;
    uid_t uid = 0;
    Mode mode = Mode::command;
    std::string in;  // received bytes that make no whole frame yet
    std::string out; // frames not yet sent, from out_at on
    size_t out_at = 0;
};

// A command written to the console whose prompt has not come back yet.
struct InFlight {
    unsigned long client;
    uid_t uid;
    std::string text;
    std::string received;
    bool logged = false;
};

constexpr size_t kMaxCommand = 1u << 30;
const std::string kConsolePrompt = "BCM.0> ";

Options gOptions;
gid_t gGroup = 0;
int gLog = -1;
std::string gLogBuffer;
bool gLogAtLineStart = true;
std::map<unsigned long, Client> gClients;
unsigned long gNextClient = 1;
std::deque<InFlight> gInFlight;
pid_t gConsole = -1;
int gConsoleIn = -1;
int gConsoleOut = -1;
std::string gConsolePending;
size_t gConsolePendingAt = 0;
std::string gHeld; // the start of what may be a prompt, at the end of the output read so far
bool gStarted = false;

void say(const std::string &line)
{
    std::string text = "switch-console-relay: " + line + "\n";
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
        // Nowhere else to say it.
    }
}

[[noreturn]] void die(const std::string &line)
{
    say(line);
    std::exit(1);
}

std::string now_utc()
{
    char text[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The log: console output as it came, and a line for each command as its output begins. Without it at start the
// relay does not start; a log that cannot be reopened later leaves the old one in use.
void open_log()
{
    int fd = open(gOptions.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 && gLog < 0)
        die("cannot open the log " + gOptions.log + ": " + std::strerror(errno));
    if (fd < 0) {
        say("cannot reopen the log " + gOptions.log + ": " + std::strerror(errno) + "; writing on to the old one");
        return;
    }
    if (gLog >= 0)
        close(gLog);
    gLog = fd;
}

void log_bytes(const char *bytes, size_t size)
{
    if (size == 0)
        return;
    gLogBuffer.append(bytes, size);
    gLogAtLineStart = bytes[size - 1] == '\n';
}

// A line of the relay's own, on a line of its own; control bytes in what it quotes are shown as \xHH, so that no
// command can forge a line of the log.
void log_line(const std::string &line)
{
    if (!gLogAtLineStart)
        gLogBuffer += '\n';
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof(escape), "\\x%02x", c);
            gLogBuffer += escape;
        } else {
            gLogBuffer += static_cast<char>(c);
        }
    }
    gLogBuffer += '\n';
    gLogAtLineStart = true;
}

void flush_log()
{
    size_t at = 0;
    while (gLog >= 0 && at < gLogBuffer.size()) {
        ssize_t n = write(gLog, gLogBuffer.data() + at, gLogBuffer.size() - at);
        if (n > 0)
            at += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    gLogBuffer.clear();
}

void close_client(unsigned long id)
{
    auto it = gClients.find(id);
    if (it == gClients.end())
        return;
    close(it->second.fd);
    gClients.erase(it);
}

// Drops what has been sent from the front of a buffer: all of it when all was sent, else now and then, so that a
// long send does not move the rest of the buffer on every partial write.
void consume(std::string &buffer, size_t &sent)
{
    if (sent == buffer.size()) {
        buffer.clear();
        sent = 0;
    } else if (sent > (1u << 20) && sent > buffer.size() / 2) {
        buffer.erase(0, sent);
        sent = 0;
    }
}

// Sends what a client has pending, as far as its socket takes it now.
bool flush_client(Client &client)
{
    while (client.out_at < client.out.size()) {
        ssize_t n = send(client.fd, client.out.data() + client.out_at, client.out.size() - client.out_at,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            client.out_at += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return false;
        }
    }
    consume(client.out, client.out_at);
    return true;
}

// Tells a client why, as far as its socket takes it at once, and closes it.
void refuse(int fd, const std::string &reason, char type = relay::kMessage)
{
    std::string frame;
    relay::append_frame(frame, type, "switch-console-relay: " + reason);
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // The client is gone or not reading; it learns from the closed connection.
    }
    close(fd);
}

// Closes a client with a last word from the relay.
void drop_client(unsigned long id, const std::string &reason, char type = relay::kMessage)
{
    auto it = gClients.find(id);
    if (it == gClients.end())
        return;
    int fd = it->second.fd;
    gClients.erase(it);
    refuse(fd, reason, type);
}

void send_frame(unsigned long id, char type, const char *bytes, size_t size)
{
    auto it = gClients.find(id);
    if (it == gClients.end())
        return;
    Client &client = it->second;
    relay::append_frame(client.out, type, bytes, size);
    // A client that does not keep up is dropped, so that neither the console nor the other clients wait for it.
    if (client.out.size() - client.out_at > gOptions.max_behind) {
        log_line("relay: client uid=" + std::to_string(client.uid) + " disconnected: more than " +
                 std::to_string(gOptions.max_behind) + " bytes behind");
        drop_client(id, "disconnected: more than " + std::to_string(gOptions.max_behind) + " bytes of output behind");
    }
}

void send_to_mode(Mode mode, char type, const char *bytes, size_t size)
{
    std::vector<unsigned long> ids;
    for (const auto &[id, client] : gClients)
        if (client.mode == mode)
            ids.push_back(id);
    for (unsigned long id : ids)
        send_frame(id, type, bytes, size);
}

void log_head_command()
{
    if (gStarted && !gInFlight.empty() && !gInFlight.front().logged) {
        InFlight &head = gInFlight.front();
        log_line("[" + head.received + " uid=" + std::to_string(head.uid) + "] " + head.text);
        head.logged = true;
    }
}

// Output between prompts belongs to the command whose prompt is still to come; while none runs (and before the
// first prompt), to the attached sessions. Watchers and the log get all of it.
void route_output(const char *bytes, size_t size)
{
    if (size == 0)
        return;
    log_bytes(bytes, size);
    send_to_mode(Mode::watcher, relay::kOutput, bytes, size);
    if (gStarted && !gInFlight.empty())
        send_frame(gInFlight.front().client, relay::kOutput, bytes, size);
    else
        send_to_mode(Mode::attached, relay::kOutput, bytes, size);
}

void route_prompt()
{
    log_bytes(kConsolePrompt.data(), kConsolePrompt.size());
    send_to_mode(Mode::watcher, relay::kOutput, kConsolePrompt.data(), kConsolePrompt.size());
    if (!gStarted) {
        // The first prompt: the switch is up, and the log says so before the service manager hears of it.
        gStarted = true;
        flush_log();
        sd_notify(0, "READY=1");
        send_to_mode(Mode::attached, relay::kPrompt, kConsolePrompt.data(), kConsolePrompt.size());
    } else if (!gInFlight.empty()) {
        send_frame(gInFlight.front().client, relay::kPrompt, kConsolePrompt.data(), kConsolePrompt.size());
        gInFlight.pop_front();
    } else {
        send_to_mode(Mode::attached, relay::kPrompt, kConsolePrompt.data(), kConsolePrompt.size());
    }
    log_head_command();
}

// Splits the console's output at its prompts, which may be cut across reads.
void console_output(const char *bytes, size_t size)
{
    std::string joined;
    if (!gHeld.empty()) {
        joined = gHeld + std::string(bytes, size);
        gHeld.clear();
        bytes = joined.data();
        size = joined.size();
    }
    size_t start = 0;
    for (;;) {
        const void *found = memmem(bytes + start, size - start, kConsolePrompt.data(), kConsolePrompt.size());
        if (found == nullptr)
            break;
        size_t at = static_cast<size_t>(static_cast<const char *>(found) - bytes);
        route_output(bytes + start, at - start);
        route_prompt();
        start = at + kConsolePrompt.size();
    }
    // The longest end of the output that could still become a prompt waits for the next read.
    size_t keep = std::min(size - start, kConsolePrompt.size() - 1);
    while (keep > 0 && std::memcmp(bytes + size - keep, kConsolePrompt.data(), keep) != 0)
        --keep;
    route_output(bytes + start, size - start - keep);
    gHeld.assign(bytes + size - keep, keep);
}

void queue_command(const Client &client, unsigned long id, std::string text)
{
    if (gConsoleIn < 0) {
        static const std::string kClosed = "switch-console-relay: the console takes no more input";
        send_frame(id, relay::kMessage, kClosed.data(), kClosed.size());
        return;
    }
    gConsolePending += text;
    gConsolePending += '\n';
    gInFlight.push_back({id, client.uid, std::move(text), now_utc()});
    log_head_command();
}

// Takes the whole frames a client has sent. Returns false when the client breaks the protocol.
bool client_frames(unsigned long id)
{
    Client &client = gClients.at(id);
    size_t at = 0;
    while (client.in.size() - at >= relay::kHeaderSize) {
        size_t length = relay::frame_length(client.in.data() + at);
        char type = client.in[at];
        if (type != relay::kCommand && length > 0)
            return false;
        if (length > kMaxCommand)
            return false;
        if (client.in.size() - at - relay::kHeaderSize < length)
            break;
        const char *payload = client.in.data() + at + relay::kHeaderSize;
        at += relay::kHeaderSize + length;
        if (type == relay::kAttach) {
            client.mode = Mode::attached;
            log_line("relay: uid=" + std::to_string(client.uid) + " attached a session");
            // A session attached once the switch is up is shown the prompt at once; before, the first one comes.
            if (gStarted)
                send_frame(id, relay::kPrompt, kConsolePrompt.data(), kConsolePrompt.size());
        } else if (type == relay::kWatch) {
            client.mode = Mode::watcher;
            log_line("relay: uid=" + std::to_string(client.uid) + " watches");
        } else if (type == relay::kCommand && client.mode != Mode::watcher) {
            std::string text(payload, length);
            // A newline would make two commands of one.
            if (text.find('\n') != std::string::npos)
                return false;
            queue_command(client, id, std::move(text));
            if (gClients.find(id) == gClients.end())
                return true;
        } else {
            return false;
        }
    }
    Client &still = gClients.at(id);
    still.in.erase(0, at);
    return true;
}

// The peer's supplementary groups as the kernel saw them at connect; where the kernel cannot say, those of its
// user in the group database.
std::vector<gid_t> peer_groups(int fd, const ucred &cred)
{
    std::vector<gid_t> groups(64);
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    int rv = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
    if (rv != 0 && errno == ERANGE) {
        groups.resize(size / sizeof(gid_t));
        rv = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
    }
    if (rv == 0) {
        groups.resize(size / sizeof(gid_t));
        return groups;
    }
    groups.clear();
    passwd *user = getpwuid(cred.uid);
    if (user == nullptr)
        return groups;
    int count = 64;
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user->pw_name, cred.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(user->pw_name, cred.gid, groups.data(), &count) < 0)
            count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    return groups;
}

bool peer_allowed(int fd, uid_t *uid)
{
    ucred cred{};
    socklen_t size = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return false;
    *uid = cred.uid;
    if (cred.uid == 0 || cred.gid == gGroup)
        return true;
    const std::vector<gid_t> groups = peer_groups(fd, cred);
    return std::find(groups.begin(), groups.end(), gGroup) != groups.end();
}

void accept_clients(int listener)
{
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        uid_t uid = 0;
        if (!peer_allowed(fd, &uid)) {
            log_line("relay: refused uid=" + std::to_string(uid) + ": neither root nor in group " + gOptions.group);
            refuse(fd, "uid " + std::to_string(uid) + " is neither root nor in group " + gOptions.group + ": refused",
                   relay::kRefused);
            continue;
        }
        Client client;
        client.fd = fd;
        client.uid = uid;
        gClients.emplace(gNextClient++, std::move(client));
    }
}

void read_client(unsigned long id)
{
    char chunk[65536];
    bool gone = false;
    for (int rounds = 0; rounds < 16; ++rounds) {
        ssize_t n = recv(gClients.at(id).fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            gClients.at(id).in.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        gone = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }
    // What a client sent before it went is still taken: its commands run, and their output goes to the log.
    if (!client_frames(id)) {
        drop_client(id, "not a frame of the relay's protocol: disconnected", relay::kRefused);
        return;
    }
    if (gone)
        close_client(id);
}

void close_console_input()
{
    if (gConsoleIn >= 0)
        close(gConsoleIn);
    gConsoleIn = -1;
    gConsolePending.clear();
    gConsolePendingAt = 0;
}

void write_console()
{
    while (gConsoleIn >= 0 && gConsolePendingAt < gConsolePending.size()) {
        ssize_t n =
            write(gConsoleIn, gConsolePending.data() + gConsolePendingAt, gConsolePending.size() - gConsolePendingAt);
        if (n > 0)
            gConsolePendingAt += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && errno == EAGAIN)
            break;
        else
            close_console_input();
    }
    consume(gConsolePending, gConsolePendingAt);
}

// Returns false at the end of the console's output.
bool read_console()
{
    static char chunk[1 << 16];
    for (int rounds = 0; rounds < 64; ++rounds) {
        ssize_t n = read(gConsoleOut, chunk, sizeof(chunk));
        if (n > 0) {
            console_output(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR))
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        return false;
    }
    return true;
}

int listen_on(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        die("the socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // The lock, held for the relay's life, tells a second relay that this socket is served.
    const std::string lock_path = path + ".lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        die("cannot open " + lock_path + ": " + std::strerror(errno));
    if (flock(lock, LOCK_EX | LOCK_NB) != 0)
        die("another switch-console-relay is serving " + path);

    // A socket file left by a relay that died is replaced; anything else at the path is not touched.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            die(path + " exists and is not a socket");
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die(std::string("socket: ") + std::strerror(errno));
    mode_t old = umask(0117);
    int bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    umask(old);
    if (bound != 0)
        die("cannot bind " + path + ": " + std::strerror(errno));
    if (chown(path.c_str(), geteuid() == 0 ? 0 : static_cast<uid_t>(-1), gGroup) != 0 || chmod(path.c_str(), 0660) != 0)
        die("cannot give " + path + " to group " + gOptions.group + ": " + std::strerror(errno));
    if (listen(fd, SOMAXCONN) != 0)
        die(std::string("listen: ") + std::strerror(errno));
    return fd;
}

void start_console(const sigset_t &original_mask)
{
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
        die(std::string("pipe: ") + std::strerror(errno));
    gConsole = fork();
    if (gConsole < 0)
        die(std::string("fork: ") + std::strerror(errno));
    if (gConsole == 0) {
        // Put the console in its own process group, so a ctrl-c meant for the relay won't reach it: the relay ends
        // it by closing its input.
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (dup2(to[0], 0) < 0 || dup2(from[1], 1) < 0)
            _exit(127);
        execl(gOptions.console.c_str(), gOptions.console.c_str(), static_cast<char *>(nullptr));
        std::string text = "switch-console-relay: cannot run " + gOptions.console + ": " + std::strerror(errno) + "\n";
        if (write(STDERR_FILENO, text.data(), text.size()) < 0)
            _exit(127);
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    gConsoleIn = to[1];
    gConsoleOut = from[0];
    fcntl(gConsoleIn, F_SETFL, O_NONBLOCK);
    fcntl(gConsoleOut, F_SETFL, O_NONBLOCK);
    log_line("relay: console " + gOptions.console + " started, pid " + std::to_string(gConsole));
}

// After the console's output has ended: tells every client, logs the exit status and returns it as the relay's.
int finish(int listener)
{
    if (!gHeld.empty()) {
        route_output(gHeld.data(), gHeld.size());
        gHeld.clear();
    }
    int status = 0;
    while (waitpid(gConsole, &status, 0) < 0 && errno == EINTR) {
    }
    int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string what = WIFEXITED(status) ? "the console exited with status " + std::to_string(WEXITSTATUS(status))
                                         : "the console was ended by signal " + std::to_string(WTERMSIG(status));
    log_line("relay: " + what);
    flush_log();
    close(listener);
    unlink(gOptions.socket.c_str());
    const std::string message = "switch-console-relay: " + what;
    for (auto &[id, client] : gClients)
        relay::append_frame(client.out, relay::kMessage, message);
    // A client that does not take its last frames within a second is left to find the connection closed.
    for (int waited = 0; waited < 100; ++waited) {
        bool pending = false;
        for (auto &[id, client] : gClients)
            if (client.out_at < client.out.size() && flush_client(client))
                pending = pending || client.out_at < client.out.size();
        if (!pending)
            break;
        usleep(10000);
    }
    for (auto &[id, client] : gClients)
        close(client.fd);
    gClients.clear();
    say(what);
    return exit_status;
}

void usage(FILE *to)
{
    std::fprintf(to, "Usage: switch-console-relay [--console PATH] [--socket PATH] [--group NAME] [--log PATH]\n"
                     "                            [--max-behind BYTES]\n"
                     "Runs switch-console and serves its diagnostic shell on a Unix socket.\n");
}

void parse_options(int argc, char **argv)
{
    static const option longs[] = {{"console", required_argument, nullptr, 'c'},
                                   {"socket", required_argument, nullptr, 's'},
                                   {"group", required_argument, nullptr, 'g'},
                                   {"log", required_argument, nullptr, 'l'},
                                   {"max-behind", required_argument, nullptr, 'b'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "c:s:g:l:b:h", longs, nullptr)) != -1;) {
        switch (c) {
        case 'c':
            gOptions.console = optarg;
            break;
        case 's':
            gOptions.socket = optarg;
            break;
        case 'g':
            gOptions.group = optarg;
            break;
        case 'l':
            gOptions.log = optarg;
            break;
        case 'b': {
            char *end = nullptr;
            unsigned long long bytes = std::strtoull(optarg, &end, 10);
            if (end == optarg || *end != '\0' || bytes < 4096)
                die(std::string("--max-behind wants a number of bytes, at least 4096: ") + optarg);
            gOptions.max_behind = static_cast<size_t>(bytes);
            break;
        }
        case 'h':
            usage(stdout);
            std::exit(0);
        default:
            usage(stderr);
            std::exit(2);
        }
    }
    if (optind != argc) {
        usage(stderr);
        std::exit(2);
    }
}

} // namespace

int main(int argc, char **argv)
{
    parse_options(argc, argv);
    group *named = getgrnam(gOptions.group.c_str());
    if (named == nullptr)
        die("no group named " + gOptions.group);
    gGroup = named->gr_gid;

    sigset_t handled, original;
    sigemptyset(&handled);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, &original);
    signal(SIGPIPE, SIG_IGN);
    int signals = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0)
        die(std::string("signalfd: ") + std::strerror(errno));

    open_log();
    int listener = listen_on(gOptions.socket);
    start_console(original);
    flush_log();

    for (;;) {
        std::vector<pollfd> fds = {{signals, POLLIN, 0}, {listener, POLLIN, 0}, {gConsoleOut, POLLIN, 0}};
        fds.push_back({gConsoleIn >= 0 && gConsolePendingAt < gConsolePending.size() ? gConsoleIn : -1, POLLOUT, 0});
        std::vector<unsigned long> ids;
        for (const auto &[id, client] : gClients) {
            ids.push_back(id);
            short events = POLLIN;
            if (client.out_at < client.out.size())
                events |= POLLOUT;
            fds.push_back({client.fd, events, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            die(std::string("poll: ") + std::strerror(errno));

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            while (read(signals, &info, sizeof(info)) == sizeof(info)) {
                if (info.ssi_signo == SIGHUP) {
                    flush_log();
                    open_log();
                    log_line("relay: log reopened");
                } else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    // The console ends as it does at the end of its input; the relay follows it.
                    log_line("relay: signal " + std::to_string(info.ssi_signo) + ": closing the console's input");
                    close_console_input();
                }
            }
        }
        bool console_ended = false;
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR))
            console_ended = !read_console();
        for (size_t i = 0; i < ids.size(); ++i) {
            // A client that can take more is sent to at the end of the round, with everything else.
            if ((fds[4 + i].revents & (POLLIN | POLLHUP | POLLERR)) && gClients.find(ids[i]) != gClients.end())
                read_client(ids[i]);
        }
        if (fds[1].revents & POLLIN)
            accept_clients(listener);
        write_console();
        // The log is written first, so that a client that has its answer finds it in the log too.
        flush_log();
        // What the clients have pending, from this round or before, goes out as far as their sockets take it.
        std::vector<unsigned long> broken;
        for (auto &[id, client] : gClients)
            if (client.out_at < client.out.size() && !flush_client(client))
                broken.push_back(id);
        for (unsigned long id : broken)
            close_client(id);
        if (console_ended)
            return finish(listener);
    }
}
