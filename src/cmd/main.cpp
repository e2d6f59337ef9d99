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

namespace {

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
    std::fprintf(stderr, "switch-console-cmd: %s\n", why.c_str());
    usage(stderr);
    std::exit(cmd::kUsage);
}

} // namespace

int main(int argc, char **argv)
{
    cmd::Settings settings;
    bool attached = false, watcher = false, who = false, reload = false, interrupt = false, timeout_given = false,
         lines_given = false, restart = false, cold = false, stats = false, warm_reboot = false, kexec = false;
    static const option longs[] = {{"socket", required_argument, nullptr, 's'},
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
    // "+": options end at the first word of the command line, which may itself start with a dash.
    int index = -1;
    for (int c; (c = getopt_long(argc, argv, "+s:t:iwn:uxeh", longs, &index)) != -1; index = -1) {
        // getopt takes an abbreviation for the option it begins: fine for one that only reads, not for one that
        // replaces the relay, restarts the console or interrupts a command.
        const bool acts = c == 'R' || c == 'S' || c == 'C' || c == 'I' || c == 'O' || c == 'B' || c == 'E';
        if (acts && index >= 0 && std::string(argv[optind - 1]) != std::string("--") + longs[index].name)
            wrong(std::string(argv[optind - 1]) + " is not taken for --" + longs[index].name +
                  ": an option that restarts, reloads or interrupts is written whole");
        switch (c) {
        case 'n': {
            char *end = nullptr;
            lines_given = true;
            settings.replay = std::strtol(optarg, &end, 10);
            if (end == optarg || *end != '\0' || settings.replay < 0 || settings.replay > 100000)
                cmd::fail(cmd::kUsage, std::string("-n wants a number of lines: ") + optarg);
            break;
        }
        case 'u':
            settings.show_users = true;
            break;
        case 'x':
            settings.exclusive = true;
            break;
        case 'e':
            settings.stop_on_error = true;
            break;
        case 'J':
            settings.json = true;
            break;
        case 'W':
            who = true;
            break;
        case 'M':
            stats = true;
            break;
        case 'R':
            reload = true;
            break;
        case 'S':
            restart = true;
            break;
        case 'C':
            cold = true;
            break;
        case 'B':
            warm_reboot = true;
            break;
        case 'E':
            kexec = true;
            break;
        case 'I':
            interrupt = true;
            break;
        case 'O':
            settings.interrupt_on_timeout = true;
            break;
        case 's':
            settings.socket = optarg;
            break;
        case 't': {
            char *end = nullptr;
            timeout_given = true;
            settings.timeout = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || settings.timeout < 0)
                cmd::fail(cmd::kUsage, std::string("-t wants seconds: ") + optarg);
            break;
        }
        case 'i':
            attached = true;
            break;
        case 'w':
            watcher = true;
            break;
        case 'V':
            std::printf("switch-console-cmd %s\n", SWITCH_CONSOLE_VERSION);
            return 0;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return cmd::kUsage;
        }
    }
    // Options that the mode asked for would not use are refused, so that a mistake is not taken for a setting.
    // --stats goes as --who does.
    if (who && stats)
        wrong("--who and --stats exclude each other");
    const char *listing = stats ? "--stats" : "--who";
    who = who || stats;
    if (attached + watcher + who > 1)
        wrong(std::string(attached ? "-i" : "-w") + " and " + (who ? listing : "-w") + " exclude each other");
    if (reload && (attached || watcher || who || optind < argc || settings.json || settings.exclusive ||
                   settings.stop_on_error || lines_given || settings.show_users))
        wrong("--reload goes with -s and -t alone");
    if (cold && !restart)
        wrong("--cold goes with --restart-console");
    if (kexec && !warm_reboot)
        wrong("--kexec goes with --warm-reboot");
    if (warm_reboot &&
        (attached || watcher || who || reload || interrupt || restart || optind < argc || settings.exclusive ||
         settings.stop_on_error || lines_given || settings.show_users || settings.interrupt_on_timeout))
        wrong("--warm-reboot goes with -s, -t, --json and --kexec alone");
    if (restart && (attached || watcher || who || reload || interrupt || optind < argc || settings.json ||
                    settings.exclusive || settings.stop_on_error || lines_given || settings.show_users))
        wrong("--restart-console goes with -s, -t and --cold alone");
    if (interrupt && (attached || watcher || who || reload || optind < argc || settings.exclusive ||
                      settings.stop_on_error || lines_given || settings.show_users))
        wrong("--interrupt goes with -s, -t and --json alone");
    if (settings.interrupt_on_timeout && (attached || watcher || who || reload || interrupt))
        wrong("--interrupt-on-timeout goes with a command or a script");
    if ((attached || watcher || who) && optind < argc)
        wrong(std::string(attached ? "-i" : watcher ? "-w" : listing) + " takes no command line: " + argv[optind]);
    if (lines_given && !attached && !watcher)
        wrong("-n goes with -i or -w");
    if (settings.show_users && !watcher)
        wrong("-u goes with -w");
    if (settings.exclusive && (attached || watcher || who))
        wrong("-x goes with a command or a script");
    if (timeout_given && watcher)
        wrong("-t does not go with -w, which waits for ever");
    if (settings.stop_on_error && (attached || watcher || who || optind < argc))
        wrong("-e goes with a script on standard input");
    if (settings.json && (attached || watcher || reload))
        wrong("--json goes with a command, a script, --who or --stats");
    if (warm_reboot)
        return cmd::run_warm_reboot(settings, kexec);
    if (optind == argc && !attached && !watcher && !who && !reload && !interrupt && !restart && isatty(STDIN_FILENO)) {
        usage(stderr);
        return cmd::kUsage;
    }

    std::string line;
    if (!attached && !watcher && optind < argc) {
        line = argv[optind];
        for (int i = optind + 1; i < argc; ++i)
            line += std::string(" ") + argv[i];
        if (line.find('\n') != std::string::npos)
            cmd::fail(cmd::kUsage, "a command line holds no newline; give a script on standard input for several");
    }

    try {
        if (!attached && !watcher && !who && !reload && !interrupt && !restart)
            return optind == argc ? cmd::run_script(settings) : cmd::run_one_shot(settings, line);
        cmd::Connection connection = cmd::connect_relay(settings);
        if (reload)
            return cmd::run_reload(connection, settings);
        if (restart)
            return cmd::run_restart_console(connection, settings, cold);
        if (interrupt)
            return cmd::run_interrupt(connection, settings);
        if (stats)
            return cmd::run_stats(connection, settings);
        if (who)
            return cmd::run_who(connection, settings);
        if (attached && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
            int status = cmd::run_edited_session(connection, settings);
            if (status >= 0)
                return status;
        }
        if (attached)
            return cmd::run_attached(connection, settings);
        return cmd::run_watcher(connection, settings);
    } catch (const cmd::Ended &ended) {
        cmd::say_and_exit(ended.status, ended.line);
    }
}
