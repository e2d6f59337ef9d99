// SPDX-License-Identifier: Apache-2.0
// An attached session at a terminal, edited with libedit: Emacs keys, history kept across sessions, ~/.editrc, and
// output that arrives while a line is typed shown above it, the line then shown again as it was. libedit reads its
// characters through a function of ours, which waits for the relay's frames and for keys alike.
#include "modes.h"

#if defined(SWITCH_CONSOLE_WITH_LIBEDIT)
#include <histedit.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#endif

namespace cmd {

#if !defined(SWITCH_CONSOLE_WITH_LIBEDIT)
int run_edited_session(Connection &, const Settings &)
{
    return -1;
}
#else
namespace {

constexpr int kHistoryLines = 1000;

volatile sig_atomic_t gInterrupted = 0;

void interrupted(int)
{
    gInterrupted = 1;
}

// SIGINT is held back except while the session waits, and the wait lets it through as it begins: a Ctrl-C that came
// after the last look at gInterrupted and before the wait would otherwise wait with it, unseen, for the next key.
sigset_t gWaiting;

int wait_for(pollfd *fds, nfds_t count, int timeout_ms)
{
    timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    return ppoll(fds, count, timeout_ms < 0 ? nullptr : &timeout, &gWaiting);
}

struct Session {
    EditLine *editor = nullptr;
    Connection *connection = nullptr;
    std::string partial; // what the console printed since its last newline, shown as the editing prompt
    // At the console's prompt, what the library prints goes above the prompt and the line being typed, a whole line
    // at a time; the start of a line waits here for its end.
    bool at_prompt = false;
    bool prompt_gone = false; // the prompt shown is a relay's that went: the next relay's takes its place
    std::string held;
    size_t sent = 0, answered = 0;
    bool first_prompt = true;
    bool told = false;  // that the running command goes on, since it began
    bool holds = false; // a command taken over from a client that left it running, until the next prompt
    char ended_type = 0;
    std::string ended_why;
    std::mbstate_t key_state{};
    // A relay that goes (a restart, a relay that died) is connected to again; meanwhile keys are still taken, and
    // the line being typed is kept.
    const Settings *settings = nullptr;
    bool connected = true;
    std::string identity; // what the relay said of itself: its version, its start, its console's pid and start
    std::string before;   // ... the relay that went, until the new one has said
};

// libedit's prompt and character functions are given no data of ours: the one session there is.
Session *gSession = nullptr;

const char *prompt(EditLine *)
{
    return gSession->partial.c_str();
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
void hide(Session &s)
{
    winsize size{};
    size_t columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    const LineInfo *line = el_line(s.editor);
    size_t before = s.partial.size() + static_cast<size_t>(line->cursor - line->buffer);
    for (size_t rows = before / columns; rows > 0; --rows)
        el_set(s.editor, EL_ECHOTC, "up", nullptr);
    el_set(s.editor, EL_ECHOTC, "cr", nullptr);
    el_set(s.editor, EL_ECHOTC, "cd", nullptr);
    // libedit writes through stdio; the output that follows does not.
    std::fflush(stdout);
}

// Output above the line being typed, which is then shown again with the cursor where it was.
void show(Session &s, const std::string &bytes, bool is_prompt = false)
{
    std::string text;
    if (s.at_prompt && !is_prompt) {
        s.held += bytes;
        size_t newline = s.held.rfind('\n');
        if (newline == std::string::npos)
            return;
        text = s.held.substr(0, newline + 1);
        s.held.erase(0, newline + 1);
        hide(s);
    } else {
        hide(s);
        if (is_prompt && s.prompt_gone)
            s.partial.clear();
        s.prompt_gone = false;
        text = s.partial + bytes;
        size_t newline = text.rfind('\n');
        s.partial = text.substr(newline == std::string::npos ? 0 : newline + 1);
        text.erase(newline == std::string::npos ? 0 : newline + 1);
        s.at_prompt = s.at_prompt || is_prompt;
    }
    // While libedit edits, the terminal does not turn a newline into a return and a newline by itself.
    std::string lines;
    for (char c : text)
        lines += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_all(STDOUT_FILENO, lines.data(), lines.size());
    el_set(s.editor, EL_REFRESH);
}

void frames(Session &s)
{
    char type;
    std::string payload;
    while (s.ended_type == 0 && take_frame(*s.connection, &type, &payload)) {
        if (type == relay::kOutput || type == relay::kPrompt) {
            if (type == relay::kPrompt)
                s.holds = false;
            show(s, payload, type == relay::kPrompt);
        } else if (type == relay::kEarlier) {
            show(s, earlier_output(payload));
        } else if (type == relay::kNotice) {
            // The relay hands this session a command another client left running: it is this session's to stop.
            if (relay::takes_over(payload)) {
                s.holds = true;
                s.told = false;
            }
            hide(s);
            const std::string line = "switch-console-cmd: " + relay_words(payload) + "\r\n";
            write_all(STDERR_FILENO, line.data(), line.size());
            el_set(s.editor, EL_REFRESH);
        } else if (type == relay::kInterrupted) {
            hide(s);
            const Interruption told = parse_interruption(payload);
            const std::string line = "switch-console-cmd: " + interruption_text(told) +
                                     (told.result == "refused" ? "; the command goes on in the console" : "") + "\r\n";
            write_all(STDERR_FILENO, line.data(), line.size());
            el_set(s.editor, EL_REFRESH);
        } else if (type == relay::kIdentity) {
            s.identity = payload;
            if (!s.before.empty()) {
                // The same console's pid and start: the switch was not brought up again.
                const std::string then = console_of(s.before), now = console_of(payload);
                hide(s);
                const std::string line = std::string("switch-console-cmd: connected again; the switch was ") +
                                         (then == now ? "not brought up again" : "brought up again") + "\r\n";
                write_all(STDERR_FILENO, line.data(), line.size());
                el_set(s.editor, EL_REFRESH);
                s.before.clear();
            }
        } else if (type != relay::kTaken && type != relay::kDone) {
            s.ended_type = type;
            s.ended_why = payload;
        }
        count_answer(type, payload, &s.first_prompt, &s.answered);
    }
}

// Ctrl-C clears the line being typed and keeps the session; while a command of the session's runs, it interrupts
// it once.
void clear_line(Session &s)
{
    gInterrupted = 0;
    const LineInfo *line = el_line(s.editor);
    const std::string typed(line->buffer, line->lastchar);
    hide(s);
    std::string shown = s.partial + typed + "^C\r\n";
    write_all(STDOUT_FILENO, shown.data(), shown.size());
    el_cursor(s.editor, static_cast<int>(line->lastchar - line->cursor));
    el_deletestr(s.editor, static_cast<int>(typed.size()));
    // Once a command: its own command is interrupted, as at a vendor's prompt, when the relay can do it; the relay
    // says what came of it.
    if ((s.sent > s.answered || s.holds) && !s.told) {
        if (s.connected && s.connection->protocol >= 3) {
            send_frame(*s.connection, relay::kInterrupt, "own");
        } else {
            static const char kGoesOn[] =
                "switch-console-cmd: the command goes on in the console; its output comes here as it does\r\n";
            write_all(STDERR_FILENO, kGoesOn, sizeof(kGoesOn) - 1);
        }
        s.told = true;
    }
    el_set(s.editor, EL_REFRESH);
}

// How often a session whose relay went tries the socket again.
constexpr int kRetryMs = 200;

// Attaches, and asks who the relay is where it can say.
void attach(Session &s, long replay)
{
    send_frame(*s.connection, relay::kAttach, std::to_string(replay));
    if (await_protocol(*s.connection, 5000) >= 3)
        send_frame(*s.connection, relay::kIdentify, "");
}

// The relay went: said once, and the session waits for it to come back.
void lost(Session &s)
{
    hide(s);
    // Output cut short stays on the screen, on a line of its own; a prompt stays until the next relay shows its own.
    const std::string cut = s.at_prompt ? s.held : s.partial;
    if (!cut.empty()) {
        const std::string line = cut + "\r\n";
        write_all(STDOUT_FILENO, line.data(), line.size());
    }
    s.held.clear();
    if (!s.at_prompt)
        s.partial.clear();
    s.prompt_gone = s.at_prompt;
    const std::string line = s.ended_why + "; connecting again (Ctrl-D ends the session)\r\n";
    write_all(STDERR_FILENO, line.data(), line.size());
    el_set(s.editor, EL_REFRESH);
    close(s.connection->fd);
    s.connection->fd = -1;
    s.connected = false;
    s.ended_type = 0;
    // What was sent and not answered may have run: its output is in the relay's log.
    s.sent = s.answered = 0;
    s.first_prompt = true;
    s.before = s.identity;
    s.identity.clear();
}

// One try at connecting again; the new relay shows its prompt.
void reconnect(Session &s)
{
    try {
        *s.connection = connect_relay(*s.settings);
    } catch (const Ended &) {
        return;
    }
    s.connected = true;
    attach(s, 0);
    if (s.before.empty() || s.connection->protocol < 3) {
        hide(s);
        static const char kBack[] = "switch-console-cmd: connected again\r\n";
        write_all(STDERR_FILENO, kBack, sizeof(kBack) - 1);
        el_set(s.editor, EL_REFRESH);
        s.before.clear();
    }
}

// The key libedit is handed after Ctrl-C, bound to ed-start-over: the terminal never sends it, as it makes SIGINT of
// it.
constexpr wchar_t kStartOver = 3;

// libedit's source of characters: a key, once one comes; the relay's frames are shown meanwhile. Returns 0, as at
// the end of input, when the relay refuses the session.
int next_key(EditLine *, wchar_t *key)
{
    Session &s = *gSession;
    for (;;) {
        // The line is started over as libedit does it, which also forgets where Up had gone in the history.
        if (gInterrupted) {
            clear_line(s);
            *key = kStartOver;
            return 1;
        }
        // Only a relay that refuses this user ends the session; one that went is waited for, like a watcher does.
        if (s.ended_type == relay::kRefused || (s.ended_type != 0 && s.identity.empty()))
            return 0;
        if (s.ended_type != 0)
            lost(s);
        if (!s.connected) {
            pollfd keys{STDIN_FILENO, POLLIN, 0};
            if (wait_for(&keys, 1, kRetryMs) == 0) {
                reconnect(s);
                continue;
            }
        }
        pollfd fds[2] = {{s.connected ? s.connection->fd : -1, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (wait_for(fds, 2, s.connected ? -1 : 0) < 0)
            continue;
        if (fds[0].revents) {
            char chunk[65536];
            ssize_t n = recv(s.connection->fd, chunk, sizeof(chunk), 0);
            // A relay that went without a last word (killed, say) is waited for as one that said why.
            if (n == 0 || (n < 0 && errno != EINTR)) {
                s.ended_type = relay::kMessage;
                s.ended_why = "switch-console-cmd: the relay closed the connection";
                continue;
            }
            if (n > 0)
                s.connection->reader.append(chunk, static_cast<size_t>(n));
            frames(s);
        }
        if (fds[1].revents) {
            char byte;
            ssize_t n = read(STDIN_FILENO, &byte, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n == 0 ? 0 : -1;
            wchar_t wide;
            size_t got = std::mbrtowc(&wide, &byte, 1, &s.key_state);
            if (got == static_cast<size_t>(-2))
                continue; // the middle of a character
            if (got == static_cast<size_t>(-1)) {
                s.key_state = std::mbstate_t{};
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

} // namespace

int run_edited_session(Connection &connection, const Settings &settings)
{
    Session s;
    s.connection = &connection;
    s.settings = &settings;
    gSession = &s;
    std::setlocale(LC_CTYPE, "");
    struct sigaction action {};
    action.sa_handler = interrupted;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &before);
    gWaiting = before;
    sigdelset(&gWaiting, SIGINT);

    const std::string path = history_path();
    History *typed = history_init();
    HistEvent event;
    history(typed, &event, H_SETSIZE, kHistoryLines);
    history(typed, &event, H_SETUNIQUE, 1);
    if (!path.empty())
        history(typed, &event, H_LOAD, path.c_str());

    s.editor = el_init("switch-console-cmd", stdin, stdout, stderr);
    if (s.editor == nullptr) {
        history_end(typed);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return -1;
    }
    el_set(s.editor, EL_EDITOR, "emacs");
    el_set(s.editor, EL_PROMPT, prompt);
    el_set(s.editor, EL_HIST, history, typed);
    el_set(s.editor, EL_GETCFN, next_key);
    el_set(s.editor, EL_BIND, "^R", "em-inc-search-prev", nullptr);
    el_set(s.editor, EL_BIND, "^C", "ed-start-over", nullptr);
    // The user's own ~/.editrc, as every libedit program reads it, last, so that it may change the above.
    el_source(s.editor, nullptr);

    attach(s, settings.replay < 0 ? 20 : settings.replay);
    for (;;) {
        int count = 0;
        const char *got = el_gets(s.editor, &count);
        if (got == nullptr || count <= 0)
            break;
        std::string line(got, static_cast<size_t>(count));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (!sendable(line)) {
            el_push(s.editor, line.c_str());
            continue;
        }
        if (!s.connected) {
            static const char kNotSent[] = "switch-console-cmd: not sent: the relay is not back yet\r\n";
            write_all(STDERR_FILENO, kNotSent, sizeof(kNotSent) - 1);
            el_push(s.editor, line.c_str());
            continue;
        }
        if (!line.empty())
            history(typed, &event, H_ENTER, line.c_str());
        // The prompt and the line stand on the screen as typed; what comes next starts a line of its own.
        s.partial = s.held;
        s.held.clear();
        s.at_prompt = false;
        if (s.sent == s.answered)
            s.told = false;
        send_frame(connection, relay::kCommand, line);
        ++s.sent;
    }
    el_end(s.editor);
    if (!path.empty()) {
        history(typed, &event, H_SAVE, path.c_str());
        chmod(path.c_str(), 0600);
    }
    history_end(typed);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (s.ended_type != 0) {
        write_all(STDOUT_FILENO, "\n", 1);
        relay_ended(s.ended_type, s.ended_why);
    }
    // Ctrl-D detaches at once: a command still running (a subshell, say, that would otherwise keep the session)
    // goes on, and the console's turn passes to the next session that attaches.
    if (s.answered < s.sent) {
        static const char kGoesOn[] = "\nswitch-console-cmd: detached; the command goes on in the console and its "
                                      "output goes to the log\n";
        write_all(STDERR_FILENO, kGoesOn, sizeof(kGoesOn) - 1);
        return 0;
    }
    // The shell's prompt comes next, on a line of its own.
    write_all(STDOUT_FILENO, "\n", 1);
    return 0;
}
#endif

} // namespace cmd
