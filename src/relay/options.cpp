// SPDX-License-Identifier: Apache-2.0
// The relay's options, as its command line gives them, each value checked.
#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "log.h"

namespace relay {

namespace {

void usage(FILE *to)
{
    std::fprintf(to, "Usage: switch-console-relay [--console PATH] [--socket PATH] [--group NAME] [--log PATH]\n"
                     "                            [--max-behind BYTES] [--max-pending BYTES] [--max-incoming BYTES]\n"
                     "                            [--recent-lines N]\n"
                     "Runs switch-console and serves its diagnostic shell on a Unix socket.\n");
}

size_t bytes_option(const char *name, const char *text)
{
    char *end = nullptr;
    unsigned long long bytes = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || bytes < 4096 || text[0] == '-')
        die(std::string("--") + name + " wants a number of bytes, at least 4096: " + text);
    return static_cast<size_t>(bytes);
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

Options parse_options(int argc, char **argv)
{
    Options options;
    static const option longs[] = {{"console", required_argument, nullptr, 'c'},
                                   {"socket", required_argument, nullptr, 's'},
                                   {"group", required_argument, nullptr, 'g'},
                                   {"log", required_argument, nullptr, 'l'},
                                   {"max-behind", required_argument, nullptr, 'b'},
                                   {"max-pending", required_argument, nullptr, 'p'},
                                   {"max-incoming", required_argument, nullptr, 'i'},
                                   {"recent-lines", required_argument, nullptr, 'r'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "c:s:g:l:b:p:i:r:h", longs, nullptr)) != -1;) {
        switch (c) {
        case 'c':
            options.console = optarg;
            break;
        case 's':
            options.socket = optarg;
            break;
        case 'g':
            options.group = optarg;
            options.group_named = true;
            break;
        case 'l':
            options.log = optarg;
            break;
        case 'b':
            options.max_behind = bytes_option("max-behind", optarg);
            break;
        case 'p':
            options.max_pending = bytes_option("max-pending", optarg);
            break;
        case 'i':
            options.max_incoming = bytes_option("max-incoming", optarg);
            break;
        case 'r': {
            char *end = nullptr;
            unsigned long lines = std::strtoul(optarg, &end, 10);
            if (end == optarg || *end != '\0' || optarg[0] == '-' || lines > 100000)
                die(std::string("--recent-lines wants a number of lines, at most 100000: ") + optarg);
            options.recent_lines = lines;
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
    if (options.console.empty())
        options.console = console_beside_relay();
    return options;
}

} // namespace relay
