// SPDX-License-Identifier: Apache-2.0
// switch-console-cmd: the client of switch-console-relay; runs one command line, a script from standard input, an
// attached session or a watcher over the relay's socket. This file reads the options and starts the mode.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection.h"
#include "modes.h"
#include "modes_chosen.h"

namespace {

// Goes to standard output when --help asks for it and to standard error after a mistake, so the
// caller picks the stream and the exit status. The statuses listed at the end are a promise to
// scripts and must stay in step with what the modes return.
void usage(FILE *to)
{
    std::fprintf(to,
                 "Usage: switch-console-cmd [-s|--socket SOCKET] [-t|--timeout SECONDS] [-x|--exclusive] [--json]\n"
                 "                          [--interrupt-on-timeout] LINE...\n"
                 "       switch-console-cmd [-s|--socket SOCKET] [-t|--timeout SECONDS] [-x|--exclusive] [--json]\n"
                 "                          [-e|--stop-on-error] [--interrupt-on-timeout] < SCRIPT\n"
                 "       switch-console-cmd [-s|--socket SOCKET] [-t|--timeout SECONDS] [-n|--lines LINES]\n"
                 "                          -i|--interactive\n"
                 "       switch-console-cmd [-s|--socket SOCKET] [-n|--lines LINES] [-u|--users] -w|--watch\n"
                 "       switch-console-cmd [-s|--socket SOCKET] [-t|--timeout SECONDS] [--json] --who | --stats\n"
                 "       switch-console-cmd [-s|--socket SOCKET] [-t|--timeout SECONDS] --reload\n"
                 "       switch-console-cmd [-s|--socket SOCKET] [-t|--timeout SECONDS] --restart-console [--cold]\n"
                 "       switch-console-cmd [-s|--socket SOCKET] [-t|--timeout SECONDS] [--json] --warm-reboot\n"
                 "                          [--kexec]\n"
                 "       switch-console-cmd [-s|--socket SOCKET] [--json] --interrupt\n"
                 "       switch-console-cmd --version | --help\n"
                 "Exit status: 0 done, 1 usage error or output not written, 2 no relay or refused,\n"
                 "3 the relay ended the connection first (the console exited), 4 the shell reported a\n"
                 "failure for a line, 124 timed out.\n");
}

// A usage error, with its reason.
[[noreturn]] void wrong(const std::string &why)
{
    // The reason comes before the usage text, and the process ends here, so callers write no
    // return after it. Both main and read_options rely on that.
    std::fprintf(stderr, "switch-console-cmd: %s\n", why.c_str());
    usage(stderr);
    std::exit(cmd::kUsage);
}

// With a null flag pointer getopt_long returns the last field, so the switch in read_options sees
// long and short options alike. The capital letters are missing from the short option string
// there: -R is an unknown option, and only --reload gives 'R'. The row of nulls ends the table for
// getopt_long.
const option kLongs[] = {{"socket", required_argument, nullptr, 's'},
                         {"timeout", required_argument, nullptr, 't'},
                         {"interactive", no_argument, nullptr, 'i'},
                         {"watch", no_argument, nullptr, 'w'},
                         {"lines", required_argument, nullptr, 'n'},
                         {"users", no_argument, nullptr, 'u'},
                         {"who", no_argument, nullptr, 'W'},
                         {"stats", no_argument, nullptr, 'M'},
                         {"reload", no_argument, nullptr, 'R'},
                         {"interrupt", no_argument, nullptr, 'I'},
                         {"interrupt-on-timeout", no_argument, nullptr, 'O'},
                         {"exclusive", no_argument, nullptr, 'x'},
                         {"stop-on-error", no_argument, nullptr, 'e'},
                         {"json", no_argument, nullptr, 'J'},
                         {"version", no_argument, nullptr, 'V'},
                         {"restart-console", no_argument, nullptr, 'S'},
                         {"cold", no_argument, nullptr, 'C'},
                         {"warm-reboot", no_argument, nullptr, 'B'},
                         {"kexec", no_argument, nullptr, 'E'},
                         {"help", no_argument, nullptr, 'h'},
                         {nullptr, 0, nullptr, 0}};

// The options, a bit each (modes_chosen.h), their values in *settings; --version and --help answered here.
unsigned read_options(int argc, char **argv, cmd::Settings *settings_out)
{
    cmd::Settings &settings = *settings_out;
    // Bits from cmd::Given gather here, and both refusal and mode_of work from them alone. An
    // option that sets no bit cannot be refused for its mode.
    unsigned given = 0;
    // "+": options end at the first word of the command line, which may itself start with a dash.
    int index = -1;
    // getopt_long writes index only for a long option, so it is set back to -1 after each round;
    // otherwise a short option would carry the index of the long one before it.
    for (int c; (c = getopt_long(argc, argv, "+s:t:iwn:uxeh", kLongs, &index)) != -1; index = -1) {
        // getopt takes an abbreviation for the option it begins: fine for one that only reads, not for one that
        // replaces the relay, restarts the console or interrupts a command.
        const bool acts = c == 'R' || c == 'S' || c == 'C' || c == 'I' || c == 'O' || c == 'B' || c == 'E';
        // These options take no argument, so argv[optind - 1] is the very word just read. "--rel"
        // comes back as 'R' with index at "reload", differs from "--reload" and is refused, while
        // "--js" still passes for --json.
        if (acts && index >= 0 && std::string(argv[optind - 1]) != std::string("--") + kLongs[index].name)
            wrong(std::string(argv[optind - 1]) + " is not taken for --" + kLongs[index].name +
                  ": an option that restarts, reloads or interrupts is written whole");
        switch (c) {
        case 'n': {
            char *end = nullptr;
            given |= cmd::kLines;
            settings.replay = std::strtol(optarg, &end, 10);
            // end == optarg catches an argument with no digits, *end one with something after
            // them: "20" passes, "20x" and "" do not. Both 0 and 100000 are accepted.
            if (end == optarg || *end != '\0' || settings.replay < 0 || settings.replay > 100000)
                cmd::fail(cmd::kUsage, std::string("-n wants a number of lines: ") + optarg);
            break;
        }
        // Options that tune a mode are kept twice: the bit lets refusal check them against the
        // mode, the setting is what the mode itself reads.
        case 'u':
            settings.show_users = true;
            given |= cmd::kUsers;
            break;
        case 'x':
            settings.exclusive = true;
            given |= cmd::kExclusive;
            break;
        case 'e':
            settings.stop_on_error = true;
            given |= cmd::kStopOnError;
            break;
        case 'J':
            settings.json = true;
            given |= cmd::kJson;
            break;
        // Options that choose a mode leave only their bit, from which main gets the mode through
        // mode_of. --cold and --kexec are also bits alone, handed by main to their mode as a bool.
        case 'W':
            given |= cmd::kWho;
            break;
        case 'M':
            given |= cmd::kStats;
            break;
        case 'R':
            given |= cmd::kReload;
            break;
        case 'S':
            given |= cmd::kRestart;
            break;
        case 'C':
            given |= cmd::kCold;
            break;
        case 'B':
            given |= cmd::kWarmReboot;
            break;
        case 'E':
            given |= cmd::kKexec;
            break;
        case 'I':
            given |= cmd::kInterrupt;
            break;
        case 'O':
            settings.interrupt_on_timeout = true;
            given |= cmd::kInterruptOnTimeout;
            break;
        case 's':
            // No bit is set, since -s goes with every mode. Given twice, the last one counts.
            settings.socket = optarg;
            break;
        case 't': {
            char *end = nullptr;
            given |= cmd::kTimeout;
            // Fractions are taken, so "0.5" is half a second; "5s" is refused for its trailing
            // letter and "-1" for its sign. 0 passes this check.
            settings.timeout = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || settings.timeout < 0)
                cmd::fail(cmd::kUsage, std::string("-t wants seconds: ") + optarg);
            break;
        }
        case 'i':
            given |= cmd::kSession;
            break;
        case 'w':
            given |= cmd::kWatcher;
            break;
        // --version and --help end the process as soon as they are met: options after them are not
        // read, and options before them that do not go together are not reported.
        case 'V':
            std::printf("switch-console-cmd %s\n", SWITCH_CONSOLE_VERSION);
            std::exit(0);
        case 'h':
            usage(stdout);
            std::exit(0);
        // getopt_long has already printed what was wrong, an unknown or ambiguous option or a
        // missing argument, so only the usage follows.
        default:
            usage(stderr);
            std::exit(cmd::kUsage);
        }
    }
    // Whatever getopt left is the command line. In "-t 5 show -x" reading stops at "show", so "-x"
    // belongs to the line and sets no bit.
    if (optind < argc)
        given |= cmd::kCommandLine;
    return given;
}

} // namespace

int main(int argc, char **argv)
{
    cmd::Settings settings;
    const unsigned given = read_options(argc, argv, &settings);
    // Options that the mode asked for would not use are refused, so that a mistake is not taken for a setting.
    if (const std::string why = cmd::refusal(given, optind < argc ? argv[optind] : ""); !why.empty())
        wrong(why);
    // refusal has passed by now, so the mode and its options agree, and nothing has been sent to a
    // relay yet.
    const cmd::Mode mode = cmd::mode_of(given);
    if (mode == cmd::Mode::warm_reboot)
        return cmd::run_warm_reboot(settings, (given & cmd::kKexec) != 0);
    // With no mode option and no words the mode is a script; at a terminal that would wait
    // silently for typed lines, so the usage is shown instead.
    if (mode == cmd::Mode::script && isatty(STDIN_FILENO)) {
        usage(stderr);
        return cmd::kUsage;
    }

    std::string line;
    if (mode == cmd::Mode::one_shot) {
        // one_shot is chosen only when kCommandLine is set, which needs optind < argc, so this
        // word exists. The words are joined by single spaces: "show", "vlan", "10" become "show
        // vlan 10". Quotes the user's shell removed are not put back.
        line = argv[optind];
        for (int i = optind + 1; i < argc; ++i)
            line += std::string(" ") + argv[i];
        // A quoted argument can carry a newline, which would make several lines of what is sent
        // and answered as one.
        if (line.find('\n') != std::string::npos)
            cmd::fail(cmd::kUsage, "a command line holds no newline; give a script on standard input for several");
    }

    try {
        // One-shot and script leave before connect_relay because run_lines opens its own
        // connection and makes a failure to connect the first line's result.
        if (mode == cmd::Mode::one_shot)
            return cmd::run_one_shot(settings, line);
        if (mode == cmd::Mode::script)
            return cmd::run_script(settings);
        cmd::Connection connection = cmd::connect_relay(settings);
        switch (mode) {
        case cmd::Mode::reload:
            return cmd::run_reload(connection, settings);
        case cmd::Mode::restart:
            return cmd::run_restart_console(connection, settings, (given & cmd::kCold) != 0);
        case cmd::Mode::interrupt:
            return cmd::run_interrupt(connection, settings);
        case cmd::Mode::stats:
            return cmd::run_stats(connection, settings);
        case cmd::Mode::who:
            return cmd::run_who(connection, settings);
        case cmd::Mode::session:
            // Editing needs a terminal at both ends; with either one redirected the session is
            // read plainly. A negative status means the editor never started and left the
            // connection untouched, so run_attached can take over the same one.
            if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
                const int status = cmd::run_edited_session(connection, settings);
                if (status >= 0)
                    return status;
            }
            return cmd::run_attached(connection, settings);
        // Only the watcher arrives here, as one_shot, script and warm_reboot have returned
        // earlier. A new mode without a case of its own would start a watcher.
        default:
            return cmd::run_watcher(connection, settings);
        }
    } catch (const cmd::Ended &ended) {
        // Ended carries both the exit status and the line to show, so a mode can give up at any
        // depth by throwing it.
        cmd::say_and_exit(ended.status, ended.line);
    }
}
