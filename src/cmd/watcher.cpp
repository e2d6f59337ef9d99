// SPDX-License-Identifier: Apache-2.0
// A watcher: everything the console prints, each command after its prompt as a terminal would have shown it, until
// the user ends it. Like tail -F it follows the service across a restart or a relay that died: once it is back, the
// watcher says whether the switch was brought up again, and goes on.
#include "modes.h"

#include <unistd.h>

namespace cmd {

namespace {

// How often a watcher whose relay went tries the socket again.
constexpr int kRetryMs = 200;

// Asks to watch, and who the relay is, where it can say.
void watch(Connection &connection, long replay)
{
    send_frame(connection, relay::kWatch, std::to_string(replay < 0 ? 0 : replay));
    if (await_protocol(connection, 5000) >= 3)
        send_frame(connection, relay::kIdentify, "");
}

// What the watcher prints, and where its last line stands: at a terminal that shows standard output and standard
// error both, a notice goes on a line of its own, and the line it interrupted (a prompt, mostly) is shown again
// after it, so that the next command still follows its prompt. A transcript written to a file is left exact.
struct Screen {
    bool shared = isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
    std::string line; // printed since the last newline
};

void print(Screen &screen, const std::string &bytes)
{
    write_all(STDOUT_FILENO, bytes.data(), bytes.size());
    const size_t newline = bytes.rfind('\n');
    screen.line = newline == std::string::npos ? screen.line + bytes : bytes.substr(newline + 1);
}

// A notice, or with again false the reason the connection ended (the next relay shows its own prompt).
void notice(Screen &screen, const std::string &text, bool again = true)
{
    const bool cut = screen.shared && !screen.line.empty();
    if (cut)
        write_all(STDOUT_FILENO, "\n", 1);
    const std::string line = text + "\n";
    write_all(STDERR_FILENO, line.data(), line.size());
    if (cut && again)
        write_all(STDOUT_FILENO, screen.line.data(), screen.line.size());
    else if (cut)
        screen.line.clear();
}

// Prints what the relay sends until the connection ends; returns why it did. *identity is what the relay said of
// itself, if it did.
Ended follow(Connection &connection, const Settings &settings, Screen &screen, std::string *identity,
             const std::string &before)
{
    const auto say_notice = [&screen](const std::string &text) {
        notice(screen, "switch-console-cmd: " + relay_words(text));
    };
    char type;
    std::string payload;
    try {
        for (;;) {
            next_frame(connection, &type, &payload, -1);
            if (type == relay::kOutput || type == relay::kPrompt) {
                print(screen, payload);
            } else if (type == relay::kEarlier) {
                print(screen, earlier_output(payload));
            } else if (type == relay::kShown) {
                // "<user> <uid>\n<command>"
                size_t end = payload.find('\n');
                std::string line = payload.substr(end + 1);
                if (settings.show_users) {
                    size_t space = payload.find(' ');
                    line += "    # " + payload.substr(0, space) + " (uid " +
                            payload.substr(space + 1, end - space - 1) + ")";
                }
                print(screen, line + "\n");
            } else if (type == relay::kIdentity) {
                *identity = payload;
                // The same relay, since the same moment: it never went, and dropped this watcher, whose reason did
                // not reach it (a watcher stopped for long cannot take the last word either).
                const std::string relay_then = before.substr(0, before.find('\t', before.find('\t') + 1));
                if (!before.empty() && relay_then == payload.substr(0, relay_then.size())) {
                    say_notice("the relay did not restart: it dropped this watcher, most likely for falling behind "
                               "(stopped or suspended for a while, or its output too slow); watching again from now");
                } else if (!before.empty()) {
                    const std::string then = console_of(before), now = console_of(payload);
                    const std::string pid = now.substr(0, now.find('\t'));
                    say_notice(then == now ? "the service started again; the switch was not brought up again (the "
                                             "same console, pid " +
                                                 pid + ")"
                                           : "the service started again; the switch was brought up again (a new "
                                             "console, pid " +
                                                 pid + ")");
                }
            } else if (type == relay::kNotice) {
                say_notice(payload);
            } else if (type != relay::kTaken) {
                relay_ended(type, payload);
            }
        }
    } catch (const Ended &ended) {
        return ended;
    }
}

} // namespace

int run_watcher(Connection &connection, const Settings &settings)
{
    watch(connection, settings.replay);
    std::string identity, before;
    Screen screen;
    for (;;) {
        const Ended ended = follow(connection, settings, screen, &identity, before);
        close(connection.fd);
        // A relay that will not serve this client, or one too old to say who it is, is not waited for.
        if (ended.kind == "refused" || identity.empty())
            throw ended;
        // Why it went, once; the watcher then waits for the service to come back.
        notice(screen, ended.line, false);
        before = identity;
        identity.clear();
        for (;;) {
            usleep(kRetryMs * 1000);
            try {
                connection = connect_relay(settings);
                break;
            } catch (const Ended &) {
                // Not back yet.
            }
        }
        // Only what comes from now on: what the console printed meanwhile is in the log.
        watch(connection, 0);
    }
}

} // namespace cmd
