// SPDX-License-Identifier: Apache-2.0
// switch-console-relay: runs the console as its child and serves its diagnostic shell on a Unix socket to local
// clients, one client's commands at a time, every command and all output logged. This file holds the options, the
// clients' connections and the poll loop.
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "console_child.h"
#include "listener.h"
#include "log.h"
#include "notify.h"
#include "protocol.h"
#include "router.h"

namespace {

using relay::Router;

struct Options {
    std::string console; // by default, switch-console beside the relay, wherever the two were installed
    std::string socket = "/run/switch-console/shell.sock";
    std::string group = "root";
    bool group_named = false;
    std::string log = "/var/log/switch-console/console.log";
    size_t max_behind = 256u << 20;
    size_t max_pending = 1u << 30;
    size_t recent_lines = 200;
};

struct Client {
    int fd = -1;
    uid_t uid = 0;
    std::string user;
    std::string since;
    std::string in;  // received bytes that make no whole frame yet
    std::string out; // frames not yet sent, from out_at on
    size_t out_at = 0;
    bool closing = false; // closed once what it has pending is sent
    std::string dropping; // why the client is to be disconnected, once the router is done with this round
    char dropping_type = relay::kMessage;
};

// A client's commands beyond this wait in its own socket until the console has taken those before them.
constexpr size_t kMaxQueued = 1u << 20;
constexpr size_t kMaxCommand = 1u << 30;

Options gOptions;
gid_t gGroup = 0;
std::map<unsigned long, Client> gClients;
unsigned long gNextClient = 1;
size_t gPendingTotal = 0; // bytes of all clients' frames not sent yet
relay::ConsoleChild gConsole;

void drop_later(Client &client, const std::string &reason, char type = relay::kMessage)
{
    if (client.dropping.empty()) {
        client.dropping = reason;
        client.dropping_type = type;
    }
}

// A client too far behind: the log says why, its pending output is let go at once, and it is told at the end of the
// round.
void drop_behind(Client &client, const std::string &logged, const std::string &told)
{
    relay::log_line("relay: client uid=" + std::to_string(client.uid) + " " + logged);
    drop_later(client, told);
    gPendingTotal -= client.out.size() - client.out_at;
    client.out.clear();
    client.out_at = 0;
}

// The bound over all clients: past it, the one furthest behind goes, until the rest fit.
void keep_pending_bounded()
{
    while (gPendingTotal > gOptions.max_pending) {
        Client *furthest = nullptr;
        for (auto &[id, client] : gClients)
            if (client.dropping.empty() &&
                (furthest == nullptr || client.out.size() - client.out_at > furthest->out.size() - furthest->out_at))
                furthest = &client;
        if (furthest == nullptr)
            return;
        const std::string why = "disconnected: furthest behind when the output waiting for all clients passed " +
                                std::to_string(gOptions.max_pending) + " bytes";
        drop_behind(*furthest, why, why);
    }
}

bool flush_client(Client &client);

struct Connections : relay::Sink {
    void to_client(unsigned long id, char type, const char *bytes, size_t size) override
    {
        auto it = gClients.find(id);
        if (it == gClients.end() || !it->second.dropping.empty())
            return;
        Client &client = it->second;
        relay::append_frame(client.out, type, bytes, size);
        gPendingTotal += relay::kHeaderSize + size;
        // A long answer is sent as it comes, as far as the socket takes it, rather than held to the end of the
        // round; short ones wait for the round, so that they go out together. A client that is gone is found there.
        if (client.out.size() - client.out_at >= (256u << 10))
            flush_client(client);
        // A client that does not keep up is dropped, so that neither the console nor the other clients wait for it.
        if (client.out.size() - client.out_at > gOptions.max_behind)
            drop_behind(client, "disconnected: more than " + std::to_string(gOptions.max_behind) + " bytes behind",
                        "disconnected: more than " + std::to_string(gOptions.max_behind) + " bytes of output behind");
        keep_pending_bounded();
    }
    void to_log(const char *bytes, size_t size) override
    {
        relay::log_bytes(bytes, size);
    }
    void log_line(const std::string &line, const std::string &quoted) override
    {
        relay::log_line(line, quoted);
    }
    void ready() override
    {
        // The log says the switch is up before the service manager hears of it.
        relay::flush_log();
        relay::notify_service_manager("READY=1");
    }
    size_t input_queued() override
    {
        return relay::console_queued(gConsole);
    }
};

Connections gConnections;

// Tells a client why, as far as its socket takes it at once, and closes it.
void refuse(int fd, const std::string &reason, char type)
{
    std::string frame;
    relay::append_frame(frame, type, "switch-console-relay: " + reason);
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // The client is gone or not reading; it learns from the closed connection.
    }
    close(fd);
}

// Takes a client out of the relay and the router, and hands back what it held.
Client forget_client(Router &router, unsigned long id)
{
    auto it = gClients.find(id);
    Client client = std::move(it->second);
    gPendingTotal -= client.out.size() - client.out_at;
    gClients.erase(it);
    router.client_gone(id);
    return client;
}

void close_client(Router &router, unsigned long id)
{
    if (gClients.find(id) != gClients.end())
        close(forget_client(router, id).fd);
}

void drop_marked(Router &router)
{
    std::vector<unsigned long> marked;
    for (const auto &[id, client] : gClients)
        if (!client.dropping.empty())
            marked.push_back(id);
    for (unsigned long id : marked) {
        const Client client = forget_client(router, id);
        refuse(client.fd, client.dropping, client.dropping_type);
    }
}

// Sends what a client has pending, as far as its socket takes it now. Returns false when the client is gone.
bool flush_client(Client &client)
{
    while (client.out_at < client.out.size()) {
        ssize_t n = send(client.fd, client.out.data() + client.out_at, client.out.size() - client.out_at,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            client.out_at += static_cast<size_t>(n);
            gPendingTotal -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return false;
        }
    }
    // Drop what has been sent now and then, so that a long send does not move the rest on every partial write.
    if (client.out_at == client.out.size()) {
        if (client.out.capacity() > (1u << 20))
            std::string().swap(client.out);
        client.out.clear();
        client.out_at = 0;
    } else if (client.out_at > (1u << 20) && client.out_at > client.out.size() / 2) {
        client.out.erase(0, client.out_at);
        client.out_at = 0;
    }
    return true;
}

size_t replay_count(const char *payload, size_t length)
{
    size_t lines = 0;
    for (size_t i = 0; i < length && payload[i] >= '0' && payload[i] <= '9'; ++i)
        lines = std::min<size_t>(lines * 10 + static_cast<size_t>(payload[i] - '0'), 1u << 20);
    return lines;
}

// The relay's clients, a line each: user, uid, mode, since when, and the command the console runs for it now.
std::string who(const Router &router)
{
    std::string list;
    for (const auto &[id, client] : gClients) {
        static const char *const kModes[] = {"command", "attached", "watcher"};
        const relay::Mode mode = router.mode(id);
        std::string line = client.user + "\t" + std::to_string(client.uid) + "\t" + kModes[static_cast<int>(mode)] +
                           "\t" + client.since;
        const std::string running = router.running(id);
        if (!running.empty())
            line += "\t" + running;
        list += line + "\n";
    }
    return list;
}

// Takes the whole frames a client has sent. Returns false when the client breaks the protocol.
bool client_frames(Router &router, unsigned long id)
{
    size_t at = 0;
    for (;;) {
        Client &client = gClients.at(id);
        if (client.in.size() - at < relay::kHeaderSize || !client.dropping.empty())
            break;
        size_t length = relay::frame_length(client.in.data() + at);
        char type = client.in[at];
        // A command carries its line, an attach or watch at most a count of lines to replay, the rest nothing.
        const bool takes_payload =
            type == relay::kCommand || ((type == relay::kAttach || type == relay::kWatch) && length <= 20);
        if ((!takes_payload && length > 0) || length > kMaxCommand)
            return false;
        if (client.in.size() - at - relay::kHeaderSize < length)
            break;
        const bool whole = at == 0 && client.in.size() == relay::kHeaderSize + length;
        const char *payload = client.in.data() + at + relay::kHeaderSize;
        at += relay::kHeaderSize + length;
        const bool watcher = router.mode(id) == relay::Mode::watcher;
        if (type == relay::kAttach && !watcher) {
            router.attach(id, replay_count(payload, length));
        } else if (type == relay::kWatch) {
            router.watch(id, replay_count(payload, length));
        } else if (type == relay::kWho) {
            const std::string list = who(router);
            relay::append_frame(client.out, relay::kList, list);
            gPendingTotal += relay::kHeaderSize + list.size();
            client.closing = true; // once it has the list
        } else if (type == relay::kCommand && !watcher) {
            // A long command that is all the client sent is taken over, not copied.
            std::string text;
            if (whole) {
                text = std::move(client.in);
                client.in = std::string();
                text.erase(0, relay::kHeaderSize);
                at = 0;
            } else {
                text.assign(payload, length);
            }
            // A newline would make two commands of one.
            if (text.find('\n') != std::string::npos)
                return false;
            router.command(id, std::move(text), relay::now_utc());
        } else {
            return false;
        }
    }
    gClients.at(id).in.erase(0, at);
    return true;
}

void read_client(Router &router, unsigned long id)
{
    char chunk[65536];
    bool gone = false;
    for (int rounds = 0; rounds < 16; ++rounds) {
        ssize_t n = recv(gClients.at(id).fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            std::string &in = gClients.at(id).in;
            // A long command's room is made once, rather than by doubling with a copy each time.
            if (in.empty() && static_cast<size_t>(n) >= relay::kHeaderSize && chunk[0] == relay::kCommand) {
                size_t length = relay::frame_length(chunk);
                if (length <= kMaxCommand && length > sizeof(chunk))
                    in.reserve(relay::kHeaderSize + length);
            }
            in.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        gone = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }
    // What a client sent before it went is still taken: its commands run, and their output goes to the log.
    if (!client_frames(router, id)) {
        drop_later(gClients.at(id), "not a frame of the relay's protocol: disconnected", relay::kRefused);
        return;
    }
    if (gone)
        close_client(router, id);
}

// Whether to read more from a client now: not while its commands wait beyond the bound.
bool takes_more(const Router &router, unsigned long id)
{
    if (router.queued(id) > kMaxQueued)
        return false;
    return !(router.owner() == id && router.input().size() - router.input_at() > kMaxQueued);
}

// Connections waiting to be accepted; when descriptors run out, accepting pauses for a moment instead of spinning.
bool accept_clients(Router &router, int listener, bool *exhausted_before)
{
    for (;;) {
        bool exhausted = false;
        int fd = relay::accept_one(listener, &exhausted);
        if (fd < 0) {
            if (exhausted && !*exhausted_before)
                relay::log_line(std::string("relay: cannot accept connections: ") + std::strerror(errno) +
                                "; they wait until descriptors are free");
            // The episode ends once every waiting connection has been taken, not at the first one taken.
            if (!exhausted && *exhausted_before)
                relay::log_line("relay: accepting connections again");
            *exhausted_before = exhausted;
            return exhausted;
        }
        uid_t uid = 0;
        if (!relay::peer_allowed(fd, gGroup, &uid)) {
            relay::log_line("relay: refused uid=" + std::to_string(uid) + ": neither root nor in group " +
                            gOptions.group);
            refuse(fd, "uid " + std::to_string(uid) + " is neither root nor in group " + gOptions.group + ": refused",
                   relay::kRefused);
            continue;
        }
        unsigned long id = gNextClient++;
        Client client;
        client.fd = fd;
        client.uid = uid;
        client.since = relay::now_utc();
        if (passwd *user = getpwuid(uid))
            client.user = user->pw_name;
        else
            client.user = std::to_string(uid);
        router.add_client(id, uid, client.user);
        gClients.emplace(id, std::move(client));
    }
}

// After the console's output has ended: tells every client, logs the exit status and returns it as the relay's.
int finish(Router &router, int listener)
{
    router.console_output_ended();
    drop_marked(router);
    int status = relay::wait_console(gConsole);
    int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string what = WIFEXITED(status) ? "the console exited with status " + std::to_string(WEXITSTATUS(status))
                                         : "the console was ended by signal " + std::to_string(WTERMSIG(status));
    // The loader's status for a program or library it cannot find, before the switch was ever up.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && !router.started())
        what = "the console could not be run (status 127): " + gOptions.console +
               " or a library it needs, such as libsai.so.1, was not found";
    relay::log_line("relay: " + what);
    relay::flush_log();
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
    relay::say(what);
    return exit_status;
}

void usage(FILE *to)
{
    std::fprintf(to, "Usage: switch-console-relay [--console PATH] [--socket PATH] [--group NAME] [--log PATH]\n"
                     "                            [--max-behind BYTES] [--max-pending BYTES] [--recent-lines N]\n"
                     "Runs switch-console and serves its diagnostic shell on a Unix socket.\n");
}

size_t bytes_option(const char *name, const char *text)
{
    char *end = nullptr;
    unsigned long long bytes = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || bytes < 4096 || text[0] == '-')
        relay::die(std::string("--") + name + " wants a number of bytes, at least 4096: " + text);
    return static_cast<size_t>(bytes);
}

void parse_options(int argc, char **argv)
{
    static const option longs[] = {{"console", required_argument, nullptr, 'c'},
                                   {"socket", required_argument, nullptr, 's'},
                                   {"group", required_argument, nullptr, 'g'},
                                   {"log", required_argument, nullptr, 'l'},
                                   {"max-behind", required_argument, nullptr, 'b'},
                                   {"max-pending", required_argument, nullptr, 'p'},
                                   {"recent-lines", required_argument, nullptr, 'r'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "c:s:g:l:b:p:r:h", longs, nullptr)) != -1;) {
        switch (c) {
        case 'c':
            gOptions.console = optarg;
            break;
        case 's':
            gOptions.socket = optarg;
            break;
        case 'g':
            gOptions.group = optarg;
            gOptions.group_named = true;
            break;
        case 'l':
            gOptions.log = optarg;
            break;
        case 'b':
            gOptions.max_behind = bytes_option("max-behind", optarg);
            break;
        case 'p':
            gOptions.max_pending = bytes_option("max-pending", optarg);
            break;
        case 'r': {
            char *end = nullptr;
            unsigned long lines = std::strtoul(optarg, &end, 10);
            if (end == optarg || *end != '\0' || optarg[0] == '-' || lines > 100000)
                relay::die(std::string("--recent-lines wants a number of lines, at most 100000: ") + optarg);
            gOptions.recent_lines = lines;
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

// switch-console in the relay's own folder.
std::string console_beside_relay()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return "switch-console";
    std::string self(path, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + "switch-console";
}

} // namespace

int main(int argc, char **argv)
{
    parse_options(argc, argv);
    if (gOptions.console.empty())
        gOptions.console = console_beside_relay();
    gGroup = relay::socket_group(gOptions.group, gOptions.group_named);
    if (!gOptions.group_named && gGroup != 0) {
        // The relay's own group, by name for the messages.
        gOptions.group = std::to_string(gGroup);
        if (group *own = getgrgid(gGroup))
            gOptions.group = own->gr_name;
    }

    sigset_t handled, original;
    sigemptyset(&handled);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, &original);
    signal(SIGPIPE, SIG_IGN);
    int signals = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0)
        relay::die(std::string("signalfd: ") + std::strerror(errno));

    relay::open_log(gOptions.log);
    int listener = relay::listen_on(gOptions.socket, gGroup);
    const std::string mark = relay::fresh_mark();
    Router router(mark, gConnections, gOptions.recent_lines);
    gConsole = relay::start_console(gOptions.console, mark, original);
    relay::log_line("relay: starting the console " + gOptions.console + ", pid " + std::to_string(gConsole.pid));
    relay::flush_log();

    bool exhausted = false;
    auto accept_again = std::chrono::steady_clock::now();
    for (;;) {
        const bool accepting = std::chrono::steady_clock::now() >= accept_again;
        std::vector<pollfd> fds = {{signals, POLLIN, 0},
                                   {accepting ? listener : -1, POLLIN, 0},
                                   {gConsole.out, POLLIN, 0},
                                   {router.input_pending() ? gConsole.in : -1, POLLOUT, 0}};
        std::vector<unsigned long> ids;
        for (const auto &[id, client] : gClients) {
            ids.push_back(id);
            short events = takes_more(router, id) ? POLLIN : 0;
            if (client.out_at < client.out.size())
                events |= POLLOUT;
            fds.push_back({client.fd, events, 0});
        }
        int timeout = -1;
        if (!accepting)
            timeout = 1 + static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               accept_again - std::chrono::steady_clock::now())
                                               .count());
        if (relay::flush_log() && timeout < 0)
            timeout = 1000; // a log that could not be written is tried again now and then
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            relay::die(std::string("poll: ") + std::strerror(errno));

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            while (read(signals, &info, sizeof(info)) == sizeof(info)) {
                if (info.ssi_signo == SIGHUP) {
                    relay::flush_log();
                    relay::open_log(gOptions.log);
                    relay::log_line("relay: log reopened");
                } else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    // The console ends as it does at the end of its input; the relay follows it.
                    relay::log_line("relay: signal " + std::to_string(info.ssi_signo) +
                                    ": closing the console's input");
                    relay::close_console_input(gConsole, router);
                }
            }
        }
        bool console_ended = false;
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR))
            console_ended = !relay::read_console(gConsole, router);
        for (size_t i = 0; i < ids.size(); ++i) {
            // A client that can take more is sent to at the end of the round, with everything else.
            auto it = gClients.find(ids[i]);
            if ((fds[4 + i].revents & (POLLIN | POLLHUP | POLLERR)) && it != gClients.end() &&
                it->second.dropping.empty())
                read_client(router, ids[i]);
        }
        if (accepting && (fds[1].revents & POLLIN) && accept_clients(router, listener, &exhausted))
            accept_again = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        relay::write_console(gConsole, router);
        drop_marked(router);
        // The log is written first, so that a client that has its answer finds it in the log too.
        relay::flush_log();
        // What the clients have pending, from this round or before, goes out as far as their sockets take it.
        std::vector<unsigned long> broken;
        for (auto &[id, client] : gClients)
            if ((client.out_at < client.out.size() && !flush_client(client)) ||
                (client.closing && client.out_at == client.out.size()))
                broken.push_back(id);
        for (unsigned long id : broken)
            close_client(router, id);
        if (console_ended)
            return finish(router, listener);
    }
}
