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
    std::fprintf(to, "Usage: switch-console-cmd [-s SOCKET] [-t SECONDS] [-x] LINE...\n"
                     "       switch-console-cmd [-s SOCKET] [-t SECONDS] [-x] < SCRIPT\n"
                     "       switch-console-cmd [-s SOCKET] [-n LINES] -i\n"
                     "       switch-console-cmd [-s SOCKET] [-n LINES] [-u] -w\n"
                     "       switch-console-cmd [-s SOCKET] --who\n");
}

} // namespace

int main(int argc, char **argv)
{
    cmd::Settings settings;
    bool attached = false, watcher = false, who = false;
    static const option longs[] = {
        {"socket", required_argument, nullptr, 's'}, {"timeout", required_argument, nullptr, 't'},
        {"interactive", no_argument, nullptr, 'i'},  {"watch", no_argument, nullptr, 'w'},
        {"lines", required_argument, nullptr, 'n'},  {"users", no_argument, nullptr, 'u'},
        {"who", no_argument, nullptr, 'W'},          {"exclusive", no_argument, nullptr, 'x'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
    // "+": options end at the first word of the command line, which may itself start with a dash.
    for (int c; (c = getopt_long(argc, argv, "+s:t:iwn:uxh", longs, nullptr)) != -1;) {
        switch (c) {
        case 'n': {
            char *end = nullptr;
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
        case 'W':
            who = true;
            break;
        case 's':
            settings.socket = optarg;
            break;
        case 't': {
            char *end = nullptr;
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
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return cmd::kUsage;
        }
    }
    if ((attached || watcher || who) && (optind < argc || attached + watcher + who > 1 || settings.exclusive)) {
        usage(stderr);
        return cmd::kUsage;
    }
    if (optind == argc && !attached && !watcher && !who && isatty(STDIN_FILENO)) {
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

    cmd::Connection connection = cmd::connect_relay(settings);
    if (who)
        return cmd::run_who(connection, settings);
    if (attached && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        int status = cmd::run_edited_session(connection, settings);
        if (status >= 0)
            return status;
    }
    if (attached)
        return cmd::run_attached(connection, settings);
    if (watcher)
        return cmd::run_watcher(connection, settings);
    if (optind == argc)
        return cmd::run_script(connection, settings);
    return cmd::run_one_shot(connection, settings, line);
}
