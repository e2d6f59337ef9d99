// SPDX-License-Identifier: Apache-2.0
// switch-console-cmd: the client of switch-console-relay; runs one command line, a script from standard input, an
// attached session or a watcher over the relay's socket.
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <clocale>
#include <cstring>
#include <string>

#include "../relay/protocol.h"

#if defined(SWITCH_CONSOLE_WITH_LIBEDIT)
#include <histedit.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cwchar>
#endif

namespace {

// Exit statuses besides 0.
constexpr int kNoRelay = 2;    // no relay at the socket, or it refused this client
constexpr int kCutShort = 3;   // the relay ended the connection before the output was complete
constexpr int kTimedOut = 124; // no prompt within the timeout, as timeout(1) says it

std::string gSocket = "/run/switch-console/shell.sock";
double gTimeout = 30;
long gReplay = -1;       // lines of earlier output to show first; -1: the mode's default
bool gShowUsers = false; // a watcher shows who sent each command

// Ends with a line on standard error: the relay's own words as they are, the client's own after its name.
[[noreturn]] void say_and_exit(int status, const std::string &line)
{
    std::string text = line + "\n";
    if (write(STDERR_FILENO, text.data(), text.size()) < 0)
        std::exit(status);
    std::exit(status);
}

[[noreturn]] void fail(int status, const std::string &line)
{
    say_and_exit(status, "switch-console-cmd: " + line);
}

void write_all(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            fail(1, std::string("cannot write the output: ") + std::strerror(errno));
        }
    }
}

int connect_relay()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (gSocket.size() >= sizeof(address.sun_path))
        fail(kNoRelay, "the socket path is too long: " + gSocket);
    std::memcpy(address.sun_path, gSocket.c_str(), gSocket.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
        return fd;
    // The relay may well be running: the socket is closed to this user, who is told whose it is.
    if (errno == EACCES) {
        struct stat st {};
        std::string whose = "the socket's group";
        if (stat(gSocket.c_str(), &st) == 0 || stat(gSocket.substr(0, gSocket.rfind('/')).c_str(), &st) == 0) {
            group *owner = getgrgid(st.st_gid);
            whose = "group " + (owner != nullptr ? std::string(owner->gr_name) : std::to_string(st.st_gid));
        }
        fail(kNoRelay, "permission denied for " + gSocket + ": it is open to root and " + whose + ", and uid " +
                           std::to_string(getuid()) + " is not in it");
    }
    fail(kNoRelay, "no relay at " + gSocket + ": " + std::strerror(errno) + " (is switch-console-relay running?)");
}

// Frames from the relay, taken as they come in.
struct Reader {
    int fd;
    std::string in;
    size_t at = 0;
};

// Milliseconds from now to the deadline; 0 once it has passed.
int ms_until(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Counts the answers an attached session's lines have had, from one frame of the relay: each prompt after the
// first, which is shown on attaching, answers a line; the relay's word that the console took the client's lines
// answers all of them, those a subshell took without a prompt of their own too.
void count_answer(char type, const std::string &payload, bool *first_prompt, size_t *answered)
{
    if (type == relay::kTaken)
        *answered = std::max(*answered, static_cast<size_t>(std::strtoull(payload.c_str(), nullptr, 10)));
    if (type == relay::kPrompt && !*first_prompt)
        ++*answered;
    if (type == relay::kPrompt)
        *first_prompt = false;
}

// Reads one frame within the given milliseconds (-1: no limit). Returns false on timeout.
bool next_frame(Reader &reader, char *type, std::string *payload, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (reader.in.size() - reader.at >= relay::kHeaderSize) {
            size_t length = relay::frame_length(reader.in.data() + reader.at);
            if (reader.in.size() - reader.at - relay::kHeaderSize >= length) {
                *type = reader.in[reader.at];
                payload->assign(reader.in, reader.at + relay::kHeaderSize, length);
                reader.at += relay::kHeaderSize + length;
                if (reader.at > (1u << 20)) {
                    reader.in.erase(0, reader.at);
                    reader.at = 0;
                }
                return true;
            }
        }
        // Once the time is up the socket is still looked at once, without waiting: a frame already sent counts.
        int wait = timeout_ms >= 0 ? ms_until(deadline) : -1;
        pollfd fds{reader.fd, POLLIN, 0};
        int ready = poll(&fds, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return false;
        char chunk[65536];
        ssize_t n = recv(reader.fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(kCutShort, "the relay closed the connection");
        reader.in.append(chunk, static_cast<size_t>(n));
    }
}

// Earlier output, marked as such, before what comes now.
void show_earlier(const std::string &lines)
{
    static const std::string kBefore = "--- earlier output ---\n", kAfter = "--- now ---\n";
    write_all(STDOUT_FILENO, kBefore.data(), kBefore.size());
    write_all(STDOUT_FILENO, lines.data(), lines.size());
    write_all(STDOUT_FILENO, kAfter.data(), kAfter.size());
}

// The relay's last word to this client, a refusal or why it ended the connection, and the exit that goes with it.
[[noreturn]] void relay_ended(char type, const std::string &payload)
{
    say_and_exit(type == relay::kRefused ? kNoRelay : kCutShort, payload);
}

// When the relay has closed the connection, what it said before it did.
[[noreturn]] void closed_by_relay(int fd)
{
    Reader reader{fd, {}, 0};
    char type;
    std::string payload;
    while (next_frame(reader, &type, &payload, 0))
        if (type == relay::kRefused || type == relay::kMessage)
            relay_ended(type, payload);
    fail(kCutShort, "the relay closed the connection");
}

void send_frame(int fd, char type, const std::string &payload)
{
    std::string frame;
    relay::append_frame(frame, type, payload);
    size_t at = 0;
    while (at < frame.size()) {
        ssize_t n = send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        if (n > 0)
            at += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            closed_by_relay(fd);
    }
}

std::string seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

int timeout_ms()
{
    return gTimeout > 0 ? static_cast<int>(gTimeout * 1000) : -1;
}

// Prints the output of one command up to its prompt, which is not printed. The timeout runs to the prompt, however
// much output comes before it.
void print_response(Reader &reader)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms());
    char type;
    std::string payload;
    for (;;) {
        int left = timeout_ms() >= 0 ? ms_until(deadline) : -1;
        if (left == 0 || !next_frame(reader, &type, &payload, left))
            fail(kTimedOut, "no prompt within " + seconds(gTimeout) +
                                " s; the command goes on in the console and its output goes to the log");
        if (type == relay::kOutput)
            write_all(STDOUT_FILENO, payload.data(), payload.size());
        else if (type == relay::kPrompt)
            return;
        else if (type != relay::kTaken)
            relay_ended(type, payload);
    }
}

// Each line of standard input is a command; each one's output is printed before the next line is sent.
int run_script(int fd)
{
    Reader reader{fd, {}, 0};
    char *line = nullptr;
    size_t capacity = 0;
    for (;;) {
        ssize_t length = getline(&line, &capacity, stdin);
        if (length < 0)
            break;
        if (length > 0 && line[length - 1] == '\n')
            --length;
        send_frame(fd, relay::kCommand, std::string(line, static_cast<size_t>(length)));
        print_response(reader);
    }
    std::free(line);
    return 0;
}

// An attached session: the prompt, each line typed sent, all output shown as it comes; end of input detaches, once
// the lines already sent have had their answers (within the timeout).
int run_attached(int fd)
{
    // Read from a script, the session stays byte for byte what the console prints for it: no earlier lines
    // unless asked for.
    send_frame(fd, relay::kAttach, std::to_string(gReplay < 0 ? 0 : gReplay));
    Reader reader{fd, {}, 0};
    std::string typed;
    bool input_open = true;
    bool first_prompt = true; // the one shown on attaching, before any line of this session
    size_t sent = 0, answered = 0;
    auto detach_by = std::chrono::steady_clock::now();
    for (;;) {
        if (!input_open && answered >= sent) {
            // At a terminal the shell's prompt comes next: on a line of its own, not after the console's.
            if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
                write_all(STDOUT_FILENO, "\n", 1);
            return 0;
        }
        int wait = -1;
        if (!input_open && timeout_ms() >= 0) {
            wait = ms_until(detach_by);
            if (wait == 0)
                fail(kTimedOut, "no prompt within " + seconds(gTimeout) + " s; detached");
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, wait) < 0) {
            if (errno == EINTR)
                continue;
            fail(1, std::string("poll: ") + std::strerror(errno));
        }
        if (fds[0].revents) {
            char chunk[65536];
            ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0 && !(n < 0 && errno == EINTR))
                fail(kCutShort, "the relay closed the connection");
            if (n > 0)
                reader.in.append(chunk, static_cast<size_t>(n));
            char type;
            std::string payload;
            while (next_frame(reader, &type, &payload, 0)) {
                if (type == relay::kOutput || type == relay::kPrompt)
                    write_all(STDOUT_FILENO, payload.data(), payload.size());
                else if (type == relay::kEarlier)
                    show_earlier(payload);
                else if (type != relay::kTaken)
                    relay_ended(type, payload);
                count_answer(type, payload, &first_prompt, &answered);
            }
        }
        if (fds[1].revents) {
            char chunk[65536];
            ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Ctrl-D: the session detaches and the console goes on.
                if (!typed.empty()) {
                    send_frame(fd, relay::kCommand, typed);
                    ++sent;
                }
                input_open = false;
                detach_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms());
                continue;
            }
            typed.append(chunk, static_cast<size_t>(n));
            for (size_t end; (end = typed.find('\n')) != std::string::npos;) {
                send_frame(fd, relay::kCommand, typed.substr(0, end));
                ++sent;
                typed.erase(0, end + 1);
            }
        }
    }
}

// Everything the console prints, each command after its prompt as a terminal would have shown it, until the relay
// or the user ends it.
int run_watcher(int fd)
{
    send_frame(fd, relay::kWatch, std::to_string(gReplay < 0 ? 0 : gReplay));
    Reader reader{fd, {}, 0};
    char type;
    std::string payload;
    for (;;) {
        next_frame(reader, &type, &payload, -1);
        if (type == relay::kOutput || type == relay::kPrompt) {
            write_all(STDOUT_FILENO, payload.data(), payload.size());
        } else if (type == relay::kEarlier) {
            show_earlier(payload);
        } else if (type == relay::kShown) {
            // "<user> <uid>\n<command>"
            size_t end = payload.find('\n');
            std::string line = payload.substr(end + 1);
            if (gShowUsers) {
                size_t space = payload.find(' ');
                line +=
                    "    # " + payload.substr(0, space) + " (uid " + payload.substr(space + 1, end - space - 1) + ")";
            }
            line += "\n";
            write_all(STDOUT_FILENO, line.data(), line.size());
        } else if (type != relay::kTaken) {
            relay_ended(type, payload);
        }
    }
}

// Who is connected to the relay, a line each.
int run_who(int fd)
{
    send_frame(fd, relay::kWho, "");
    Reader reader{fd, {}, 0};
    char type;
    std::string payload;
    next_frame(reader, &type, &payload, timeout_ms());
    if (type != relay::kList)
        relay_ended(type, payload);
    std::string text = "USER\tUID\tMODE\tSINCE\tRUNNING\n" + payload;
    write_all(STDOUT_FILENO, text.data(), text.size());
    return 0;
}

#if defined(SWITCH_CONSOLE_WITH_LIBEDIT)
// An attached session at a terminal, edited with libedit: Emacs keys, history kept across sessions, ~/.editrc, and
// output that arrives while a line is typed shown above it, the line then shown again as it was. libedit reads its
// characters through a function of ours, which waits for the relay's frames and for keys alike.
namespace edited {

constexpr int kHistoryLines = 1000;

EditLine *gEditor = nullptr;
int gFd = -1;
Reader gReader{-1, {}, 0};
std::string gPartial; // what the console printed since its last newline, shown as the editing prompt
// At the console's prompt, what the library prints goes above the prompt and the line being typed, a whole line at a
// time; the start of a line waits here for its end.
bool gAtPrompt = false;
std::string gHeld;
size_t gSent = 0, gAnswered = 0;
bool gFirstPrompt = true;
bool gTold = false; // that the running command goes on, since it began
char gEndedType = 0;
std::string gEndedWhy;
volatile sig_atomic_t gInterrupted = 0;

void interrupted(int)
{
    gInterrupted = 1;
}

const char *prompt(EditLine *)
{
    return gPartial.c_str();
}

std::string history_path()
{
    const char *state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state != nullptr && state[0] == '/')
        base = state;
    else if (const char *home = std::getenv("HOME"))
        base = std::string(home) + "/.local/state";
    else
        return "";
    base += "/switch-console";
    // Each folder on the way, as mkdir -p makes them, the new ones private to the user.
    for (size_t at = 1; (at = base.find('/', at)) != std::string::npos; ++at)
        mkdir(base.substr(0, at).c_str(), 0700);
    mkdir(base.c_str(), 0700);
    return base + "/history";
}

// Takes the prompt and what is typed off the screen: up to the prompt's first row, then erased to the end of the
// screen, by the terminal's own capabilities as libedit echoes them.
void hide()
{
    winsize size{};
    size_t columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    const LineInfo *line = el_line(gEditor);
    size_t before = gPartial.size() + static_cast<size_t>(line->cursor - line->buffer);
    for (size_t rows = before / columns; rows > 0; --rows)
        el_set(gEditor, EL_ECHOTC, "up", nullptr);
    el_set(gEditor, EL_ECHOTC, "cr", nullptr);
    el_set(gEditor, EL_ECHOTC, "cd", nullptr);
    // libedit writes through stdio; the output that follows does not.
    std::fflush(stdout);
}

// Output above the line being typed, which is then shown again with the cursor where it was.
void show(const std::string &bytes, bool is_prompt = false)
{
    std::string text;
    if (gAtPrompt && !is_prompt) {
        gHeld += bytes;
        size_t newline = gHeld.rfind('\n');
        if (newline == std::string::npos)
            return;
        text = gHeld.substr(0, newline + 1);
        gHeld.erase(0, newline + 1);
        hide();
    } else {
        hide();
        text = gPartial + bytes;
        size_t newline = text.rfind('\n');
        gPartial = text.substr(newline == std::string::npos ? 0 : newline + 1);
        text.erase(newline == std::string::npos ? 0 : newline + 1);
        gAtPrompt = gAtPrompt || is_prompt;
    }
    // While libedit edits, the terminal does not turn a newline into a return and a newline by itself.
    std::string lines;
    for (char c : text)
        lines += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_all(STDOUT_FILENO, lines.data(), lines.size());
    el_set(gEditor, EL_REFRESH);
}

void frames()
{
    char type;
    std::string payload;
    while (gEndedType == 0 && next_frame(gReader, &type, &payload, 0)) {
        if (type == relay::kOutput || type == relay::kPrompt) {
            show(payload, type == relay::kPrompt);
        } else if (type == relay::kEarlier) {
            show("--- earlier output ---\n" + payload + "--- now ---\n");
        } else if (type != relay::kTaken) {
            gEndedType = type;
            gEndedWhy = payload;
        }
        count_answer(type, payload, &gFirstPrompt, &gAnswered);
    }
}

// Ctrl-C clears the line being typed and keeps the session; while a command runs, it says once that the command
// goes on, since the relay cannot stop the shell without taking the switch down.
void clear_line()
{
    gInterrupted = 0;
    const LineInfo *line = el_line(gEditor);
    const std::string typed(line->buffer, line->lastchar);
    hide();
    std::string shown = gPartial + typed + "^C\r\n";
    write_all(STDOUT_FILENO, shown.data(), shown.size());
    el_cursor(gEditor, static_cast<int>(line->lastchar - line->cursor));
    el_deletestr(gEditor, static_cast<int>(typed.size()));
    if (gSent > gAnswered && !gTold) {
        static const char kGoesOn[] =
            "switch-console-cmd: the command goes on in the console; its output comes here as it does\r\n";
        write_all(STDERR_FILENO, kGoesOn, sizeof(kGoesOn) - 1);
        gTold = true;
    }
    el_set(gEditor, EL_REFRESH);
}

// libedit's source of characters: a key, once one comes; the relay's frames are shown meanwhile. Returns 0, as at
// the end of input, when the relay ends the connection.
int next_key(EditLine *, wchar_t *key)
{
    static std::mbstate_t state{};
    for (;;) {
        if (gInterrupted)
            clear_line();
        if (gEndedType != 0)
            return 0;
        pollfd fds[2] = {{gFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents) {
            char chunk[65536];
            ssize_t n = recv(gFd, chunk, sizeof(chunk), 0);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                gEndedType = relay::kMessage;
                gEndedWhy = "switch-console-cmd: the relay closed the connection";
                return 0;
            }
            if (n > 0)
                gReader.in.append(chunk, static_cast<size_t>(n));
            frames();
        }
        if (fds[1].revents) {
            char byte;
            ssize_t n = read(STDIN_FILENO, &byte, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n == 0 ? 0 : -1;
            wchar_t wide;
            size_t got = std::mbrtowc(&wide, &byte, 1, &state);
            if (got == static_cast<size_t>(-2))
                continue; // the middle of a character
            if (got == static_cast<size_t>(-1)) {
                state = std::mbstate_t{};
                wide = static_cast<unsigned char>(byte);
            }
            *key = wide;
            return 1;
        }
    }
}

// A line holding a control byte other than tab is not sent: the shell would take it as a command.
bool sendable(const std::string &line)
{
    for (size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char why[128];
            std::snprintf(why, sizeof(why),
                          "switch-console-cmd: not sent: the line holds the control byte \\x%02x at %zu; edit it\r\n",
                          c, i);
            write_all(STDERR_FILENO, why, std::strlen(why));
            return false;
        }
    }
    return true;
}

int run(int fd)
{
    gFd = fd;
    gReader.fd = fd;
    std::setlocale(LC_CTYPE, "");
    struct sigaction action {};
    action.sa_handler = interrupted;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    const std::string path = history_path();
    History *history = history_init();
    HistEvent event;
    ::history(history, &event, H_SETSIZE, kHistoryLines);
    ::history(history, &event, H_SETUNIQUE, 1);
    if (!path.empty())
        ::history(history, &event, H_LOAD, path.c_str());

    gEditor = el_init("switch-console-cmd", stdin, stdout, stderr);
    el_set(gEditor, EL_EDITOR, "emacs");
    el_set(gEditor, EL_PROMPT, prompt);
    el_set(gEditor, EL_HIST, ::history, history);
    el_set(gEditor, EL_GETCFN, next_key);
    el_set(gEditor, EL_BIND, "^R", "em-inc-search-prev", nullptr);
    // The user's own ~/.editrc, as every libedit program reads it, last, so that it may change the above.
    el_source(gEditor, nullptr);

    send_frame(fd, relay::kAttach, std::to_string(gReplay < 0 ? 20 : gReplay));
    for (;;) {
        int count = 0;
        const char *got = el_gets(gEditor, &count);
        if (got == nullptr || count <= 0)
            break;
        std::string line(got, static_cast<size_t>(count));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (!sendable(line)) {
            el_push(gEditor, line.c_str());
            continue;
        }
        if (!line.empty())
            ::history(history, &event, H_ENTER, line.c_str());
        // The prompt and the line stand on the screen as typed; what comes next starts a line of its own.
        gPartial = gHeld;
        gHeld.clear();
        gAtPrompt = false;
        if (gSent == gAnswered)
            gTold = false;
        send_frame(fd, relay::kCommand, line);
        ++gSent;
    }
    el_end(gEditor);
    if (!path.empty()) {
        ::history(history, &event, H_SAVE, path.c_str());
        chmod(path.c_str(), 0600);
    }
    history_end(history);
    if (gEndedType != 0) {
        write_all(STDOUT_FILENO, "\n", 1);
        relay_ended(gEndedType, gEndedWhy);
    }
    // Ctrl-D: detach once the lines sent have their answers, shown as they come.
    const auto detach_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms());
    char type;
    std::string payload;
    while (gAnswered < gSent) {
        int left = timeout_ms() >= 0 ? ms_until(detach_by) : -1;
        if (left == 0 || !next_frame(gReader, &type, &payload, left))
            fail(kTimedOut, "no prompt within " + seconds(gTimeout) + " s; detached");
        if (type == relay::kOutput || type == relay::kPrompt)
            write_all(STDOUT_FILENO, payload.data(), payload.size());
        else if (type != relay::kTaken && type != relay::kEarlier)
            relay_ended(type, payload);
        count_answer(type, payload, &gFirstPrompt, &gAnswered);
    }
    // The shell's prompt comes next, on a line of its own.
    write_all(STDOUT_FILENO, "\n", 1);
    return 0;
}

} // namespace edited
#endif

void usage(FILE *to)
{
    std::fprintf(to, "Usage: switch-console-cmd [-s SOCKET] [-t SECONDS] LINE...\n"
                     "       switch-console-cmd [-s SOCKET] [-t SECONDS] < SCRIPT\n"
                     "       switch-console-cmd [-s SOCKET] [-n LINES] -i\n"
                     "       switch-console-cmd [-s SOCKET] [-n LINES] [-u] -w\n"
                     "       switch-console-cmd [-s SOCKET] --who\n");
}

} // namespace

int main(int argc, char **argv)
{
    bool attached = false, watcher = false, who = false;
    static const option longs[] = {{"socket", required_argument, nullptr, 's'},
                                   {"timeout", required_argument, nullptr, 't'},
                                   {"interactive", no_argument, nullptr, 'i'},
                                   {"watch", no_argument, nullptr, 'w'},
                                   {"lines", required_argument, nullptr, 'n'},
                                   {"users", no_argument, nullptr, 'u'},
                                   {"who", no_argument, nullptr, 'W'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    // "+": options end at the first word of the command line, which may itself start with a dash.
    for (int c; (c = getopt_long(argc, argv, "+s:t:iwn:uh", longs, nullptr)) != -1;) {
        switch (c) {
        case 'n': {
            char *end = nullptr;
            gReplay = std::strtol(optarg, &end, 10);
            if (end == optarg || *end != '\0' || gReplay < 0 || gReplay > 100000)
                fail(1, std::string("-n wants a number of lines: ") + optarg);
            break;
        }
        case 'u':
            gShowUsers = true;
            break;
        case 'W':
            who = true;
            break;
        case 's':
            gSocket = optarg;
            break;
        case 't': {
            char *end = nullptr;
            gTimeout = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || gTimeout < 0)
                fail(1, std::string("-t wants seconds: ") + optarg);
            break;
        }
        case 'i':
            attached = true;
            break;
        case 'w':
            watcher = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 1;
        }
    }
    if ((attached || watcher || who) && (optind < argc || attached + watcher + who > 1)) {
        usage(stderr);
        return 1;
    }
    if (optind == argc && !attached && !watcher && isatty(STDIN_FILENO)) {
        usage(stderr);
        return 1;
    }

    std::string line;
    if (!attached && !watcher && optind < argc) {
        line = argv[optind];
        for (int i = optind + 1; i < argc; ++i)
            line += std::string(" ") + argv[i];
        if (line.find('\n') != std::string::npos)
            fail(1, "a command line holds no newline; give a script on standard input for several");
    }

    int fd = connect_relay();
    if (who)
        return run_who(fd);
#if defined(SWITCH_CONSOLE_WITH_LIBEDIT)
    if (attached && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
        return edited::run(fd);
#endif
    if (attached)
        return run_attached(fd);
    if (watcher)
        return run_watcher(fd);
    if (optind == argc)
        return run_script(fd);

    send_frame(fd, relay::kCommand, line);
    Reader reader{fd, {}, 0};
    print_response(reader);
    return 0;
}
