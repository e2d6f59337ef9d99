// SPDX-License-Identifier: Apache-2.0
// The relay's options, as its command line gives them, each value checked.
#include "options.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "listener.h"
#include "log.h"
#include "replace.h"

namespace relay {

namespace {

// Turns the command line and the environment into checked settings, in separate steps.
// parse_options judges values by their text and ends the process at the first mistake, with a
// status chosen before parsing and handed to the helpers that may exit. options_problem then asks
// the host itself about groups, console, libraries and folders, and returns the first obstacle as
// text instead of exiting. unknown_settings looks at the environment alone and gathers warnings,
// so one bad name does not hide the next. The suggestions for misspelt options and settings both
// rest on distance().
void usage(FILE *to)
{
    std::fprintf(to, "Usage: switch-console-relay [--console PATH] [--socket PATH] [--group NAME] [--log PATH]\n"
                     "                            [--log-max-bytes BYTES] [--watch-group NAME] [--admin-group NAME]\n"
                     "                            [--max-behind BYTES] [--max-pending BYTES] [--max-incoming BYTES]\n"
                     "                            [--recent-lines N] [--warm-boot-file PATH] [--metrics-file PATH]\n"
                     "                            [--restart-timeout SECONDS] [--systemctl PATH] [--check]\n"
                     "       switch-console-relay --version | --help\n"
                     "Runs switch-console and serves its diagnostic shell on a Unix socket; with --check, checks the\n"
                     "options as the service would start with them, and starts nothing.\n");
}

// A number of bytes, K, M or G after it for KiB, MiB or GiB.
uint64_t bytes_option(const char *name, const char *text, int wrong, uint64_t least = 4096,
                      const char *least_text = "4096")
{
    char *end = nullptr;
    unsigned long long bytes = std::strtoull(text, &end, 10);
    const char *units = "KMG";
    // A unit counts only when it is the one character after the number, so "4KB" is refused. The
    // test for the end of the text has to come before strchr, which would otherwise find the
    // terminator of "KMG" and give a plain number a fourth unit.
    const char *unit = end != text && *end != '\0' && end[1] == '\0' ? std::strchr(units, *end) : nullptr;
    // The unit's place in the list gives the shift: 10 for K, 20 for M, 30 for G, so "64K" becomes
    // 64 << 10 = 65536.
    const int shift = unit != nullptr ? 10 * static_cast<int>(unit - units + 1) : 0;
    // The limit is shifted down before the number is shifted up, because bits lost by the shift
    // could not be noticed afterwards. With G the largest number accepted is 17179869183. The
    // lower bound is then compared in bytes, so "3K" (3072) fails a least of 4096.
    if (end == text || (*end != '\0' && unit == nullptr) || text[0] == '-' || bytes > (~0ULL >> shift) ||
        (bytes << shift) < least)
        die(std::string("--") + name + " wants a number of bytes (K, M or G after it for KiB, MiB or GiB), at least " +
                least_text + ": " + text,
            wrong);
    return bytes << shift;
}

// A folder that is there, or one the service manager makes at start in a folder that is.
std::string folder_problem(const char *what, const std::string &path)
{
    const std::string folder = folder_of(path);
    struct stat st {};
    // Whatever stands at the folder's path settles the matter: a plain file there is a problem
    // even when its parent is a folder, since nothing could then make the folder.
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? "" : std::string("the ") + what + "'s folder " + folder + " is not a folder";
    // Just one missing level is accepted. For /run/a/b.sock without /run/a, /run has to be a
    // folder; when /run is missing too, the problem is reported.
    if (stat(folder_of(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return "";
    return std::string("the ") + what + "'s folder " + folder + " is not there";
}

// The edit distance: the fewest characters inserted, removed or replaced to turn a into b. Two
// letters swapped count as two, so "--sokcet" is 2 away from "--socket".
size_t distance(const std::string &a, const std::string &b)
{
    // One row of the usual table is enough, as each cell needs just its left, upper and upper left
    // neighbours. The row starts as the distances from an empty a, which are the lengths of b's
    // beginnings.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old value is saved before it is overwritten, because the next column needs it as
            // its upper left neighbour.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// switch-console in the relay's own folder.
std::string console_beside_relay()
{
    char path[4096];
    // readlink adds no terminator, so the string below is built from the length it returned.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return "switch-console";
    std::string self(path, static_cast<size_t>(n));
    // The slash is kept and what follows it replaced: /usr/sbin/switch-console-relay gives
    // /usr/sbin/switch-console. Without a slash, rfind's npos plus 1 wraps to 0 and the bare name
    // remains.
    return self.substr(0, self.rfind('/') + 1) + "switch-console";
}

// Under the service manager, a wrong option is said in one line that names where it came from and what was likely
// meant, so that the journal and the unit's status show the reason rather than the usage.
[[noreturn]] void wrong_option(const option *longs, const std::string &word, int wrong)
{
    // The value is cut off before comparing, so that "--sokcet=/run/x" is measured by its name
    // alone and a long path does not push it away from every candidate.
    const std::string name = word.substr(0, word.find('='));
    // A short option: getopt says which letter.
    bool known = word.compare(0, 2, "--") != 0 && optopt != 0 && std::strchr("csglbpir", optopt) != nullptr;
    std::string nearest;
    size_t best = 3; // a closer name than this is taken for a slip of the keyboard
    for (const option *o = longs; o->name != nullptr; ++o) {
        const std::string candidate = std::string("--") + o->name;
        known = known || candidate == name;
        const size_t d = distance(name, candidate);
        // Strictly less, so between equally near names the first in kLongs is suggested, and a
        // name 3 or more edits from every option gets no suggestion.
        if (d < best) {
            best = d;
            nearest = candidate;
        }
    }
    // The source is judged by finding the name in the variable's text. A word given in both places
    // is therefore put down to the defaults file.
    const char *variable = std::getenv("SWITCH_CONSOLE_RELAY_OPTIONS");
    const std::string where = variable != nullptr && std::strstr(variable, name.c_str()) != nullptr
                                  ? std::string("SWITCH_CONSOLE_RELAY_OPTIONS in ") + SWITCH_CONSOLE_DEFAULTS_FILE
                                  : "the command line";
    die(where + ": " +
            (known ? "option '" + name + "' needs an argument"
                   : "unrecognized option '" + word + "'" + (nearest.empty() ? "" : "; did you mean " + nearest + "?")),
        wrong);
}

// The long options, each with the letter the switch below takes it by.
const option kLongs[] = {{"console", required_argument, nullptr, 'c'},
                         {"socket", required_argument, nullptr, 's'},
                         {"group", required_argument, nullptr, 'g'},
                         {"watch-group", required_argument, nullptr, 'w'},
                         {"admin-group", required_argument, nullptr, 'a'},
                         {"log", required_argument, nullptr, 'l'},
                         {"log-max-bytes", required_argument, nullptr, 'L'},
                         {"metrics-file", required_argument, nullptr, 'M'},
                         {"max-behind", required_argument, nullptr, 'b'},
                         {"max-pending", required_argument, nullptr, 'p'},
                         {"max-incoming", required_argument, nullptr, 'i'},
                         {"recent-lines", required_argument, nullptr, 'r'},
                         {"warm-boot-file", required_argument, nullptr, 'k'},
                         {"restart-timeout", required_argument, nullptr, 'K'},
                         {"systemctl", required_argument, nullptr, 'Y'},
                         {"check", no_argument, nullptr, 'C'},
                         {"takes-over", required_argument, nullptr, 'T'},
                         {"version", no_argument, nullptr, 'V'},
                         {"help", no_argument, nullptr, 'h'},
                         {nullptr, 0, nullptr, 0}};

} // namespace

Options parse_options(int argc, char **argv)
{
    Options options;
    // Under --check, wherever it is, every mistake is a check that failed.
    int wrong = kOptionsWrong;
    // This pass comes before getopt because a mistake may stand ahead of --check: in
    // "--recent-lines x --check" the first option already ends the process, and has to do so with
    // status 1.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--check") == 0)
            wrong = 1;
    // The service manager starts it with INVOCATION_ID set: there getopt's own word and the usage give way to one line;
    // and so under --check, whose answer is that line.
    const bool service = std::getenv("INVOCATION_ID") != nullptr;
    const bool one_line = service || wrong == 1;
    // getopt prints its own message unless opterr is 0. It must be set before the first call, or
    // the single line would come second.
    opterr = one_line ? 0 : 1;
    // Letters missing from the short list (w, a, L, M, k, K, Y, C, T, V) can be reached by their
    // long names only. A letter added here with an argument also belongs in the list wrong_option
    // searches. An option given twice keeps its last value.
    for (int c; (c = getopt_long(argc, argv, "c:s:g:l:b:p:i:r:h", kLongs, nullptr)) != -1;) {
        switch (c) {
        case 'c':
            options.console = optarg;
            break;
        case 's':
            options.socket = optarg;
            break;
        case 'g':
            // Remembers that the group was asked for, since "--group root" leaves the same text as
            // the default; options_problem passes both on to socket_group.
            options.group = optarg;
            options.group_named = true;
            break;
        case 'l':
            options.log = optarg;
            break;
        case 'M':
            // The length is tested before the ending, so that the pointer five characters from the
            // end stays inside the text. Six is the least that holds a slash and ".prom".
            if (optarg[0] != '/' || std::strlen(optarg) < 6 ||
                std::strcmp(optarg + std::strlen(optarg) - 5, ".prom") != 0)
                die(std::string("--metrics-file wants an absolute path ending in .prom: ") + optarg, wrong);
            options.metrics_file = optarg;
            break;
        case 'L':
            options.log_max_bytes = bytes_option("log-max-bytes", optarg, wrong, 1u << 20, "1M");
            break;
        case 'w':
            options.watch_group = optarg;
            break;
        case 'a':
            options.admin_group = optarg;
            break;
        case 'b':
            options.max_behind = static_cast<size_t>(bytes_option("max-behind", optarg, wrong));
            break;
        case 'p':
            options.max_pending = static_cast<size_t>(bytes_option("max-pending", optarg, wrong));
            break;
        case 'i':
            options.max_incoming = static_cast<size_t>(bytes_option("max-incoming", optarg, wrong));
            break;
        case 'r': {
            char *end = nullptr;
            unsigned long lines = std::strtoul(optarg, &end, 10);
            // strtoul would accept a minus sign and wrap the value round, hence the look at the
            // first character. 0 is accepted.
            if (end == optarg || *end != '\0' || optarg[0] == '-' || lines > 100000)
                die(std::string("--recent-lines wants a number of lines, at most 100000: ") + optarg, wrong);
            options.recent_lines = lines;
            break;
        }
        case 'k':
            if (optarg[0] != '/')
                die(std::string("--warm-boot-file wants an absolute path: ") + optarg, wrong);
            options.warm_boot_file = optarg;
            break;
        case 'K': {
            char *end = nullptr;
            const double seconds = std::strtod(optarg, &end);
            // Written as a negated comparison so that "nan", which strtod accepts, is refused:
            // every comparison with it is false. The upper bound also stops "inf" before the
            // conversion to an integer.
            if (end == optarg || *end != '\0' || !(seconds >= 1) || seconds > 86400)
                die(std::string("--restart-timeout wants seconds, 1 to 86400: ") + optarg, wrong);
            // Fractions are kept down to the millisecond: "1.5" becomes 1500.
            options.restart_timeout_ms = static_cast<long long>(seconds * 1000);
            break;
        }
        case 'Y':
            if (optarg[0] != '/')
                die(std::string("--systemctl wants an absolute path: ") + optarg, wrong);
            options.systemctl = optarg;
            break;
        case 'C':
            options.check = true;
            break;
        case 'T':
            // Asked by a running relay of the program that is to replace it; not for people.
            options.takes_over = std::atoi(optarg);
            break;
        // This exits as soon as it is reached, so options after it are not looked at, while a
        // mistake before it has already ended the process.
        case 'V':
            std::printf("switch-console-relay %s\n", SWITCH_CONSOLE_VERSION);
            std::exit(0);
        case 'h':
            usage(stdout);
            std::exit(0);
        default:
            if (one_line)
                wrong_option(kLongs, argv[optind - 1], wrong);
            // getopt has said which option is wrong.
            usage(stderr);
            std::exit(wrong);
        }
    }
    // getopt_long leaves optind at the first word that is no option, so anything short of argc
    // means a stray word.
    if (optind != argc) {
        if (service)
            die(std::string("takes no arguments but options: ") + argv[optind], wrong);
        say(std::string("takes no arguments but options: ") + argv[optind]);
        usage(stderr);
        std::exit(wrong);
    }
    // Filled in after the loop, so that an empty --console= also falls back to the default.
    if (options.console.empty())
        options.console = console_beside_relay();
    return options;
}

namespace {

// Whether the console would start with the environment the relay has: the loader asked, as ldd asks it, for the
// libraries it needs, none of which runs any code so. "" when all are found, else which are not.
std::string console_loads(const std::string &console)
{
    int out[2];
    // When the loader cannot be asked, the answer is "", the same as when nothing is missing: a
    // lack of descriptors here is not held against the console.
    if (pipe2(out, O_CLOEXEC) != 0)
        return "";
    const pid_t pid = fork();
    if (pid == 0) {
        // The copy made by dup2 stays open across exec, while the pipe's own two ends close there.
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        // Set in the child alone, after the fork, so the relay's environment is left as it was.
        setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
        execl(console.c_str(), console.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent's copy of the writing end must go before the loop, or read would never see the
    // end of the output.
    close(out[1]);
    std::string listed;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof(chunk))) != 0;)
        if (n > 0)
            listed.append(chunk, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    close(out[0]);
    int status = 0;
    // The child is reaped so that no zombie stays behind. Its status is not used; the answer comes
    // from the listing alone.
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string missing;
    // Each match is traced back to the start of its line and stripped of the indent: "\tlibx.so.1
    // => not found" gives "libx.so.1". Several names are joined by commas.
    for (size_t at = 0; (at = listed.find(" => not found", at)) != std::string::npos; ++at) {
        const size_t start = listed.rfind('\n', at) == std::string::npos ? 0 : listed.rfind('\n', at) + 1;
        std::string name = listed.substr(start, at - start);
        name.erase(0, name.find_first_not_of(" \t"));
        missing += (missing.empty() ? "" : ", ") + name;
    }
    return missing;
}

} // namespace

std::string options_problem(const Options &options)
{
    gid_t group = 0;
    std::string why;
    if (!socket_group(options.group, options.group_named, &group, &why))
        return why;
    // An empty role means the option was not given, and is passed over rather than looked up.
    for (const std::string *role : {&options.watch_group, &options.admin_group})
        if (!role->empty() && getgrnam(role->c_str()) == nullptr)
            return "no group named " + *role;
    // This has to come before console_loads: a console that cannot be executed yields an empty
    // listing there, which would read as every library found.
    if (access(options.console.c_str(), X_OK) != 0)
        return "the console " + options.console + " cannot be run: " + std::strerror(errno);
    const std::string missing = console_loads(options.console);
    if (!missing.empty()) {
        // The path is part of the message because the loader searched with the relay's own
        // environment, which may differ from that of the shell where the console was tried.
        const char *path = std::getenv("LD_LIBRARY_PATH");
        return "the console " + options.console + " would not start: the loader finds no " + missing +
               " (LD_LIBRARY_PATH " + (path != nullptr ? std::string("is ") + path : "is not set") +
               ", and the system's folders)";
    }
    // From here the first problem found is kept, each later check running only while why is still
    // empty.
    why = folder_problem("socket", options.socket);
    if (why.empty())
        why = folder_problem("log", options.log);
    if (why.empty() && !options.warm_boot_file.empty())
        why = folder_problem("warm-boot file", options.warm_boot_file);
    return why;
}

std::vector<std::string> unknown_settings(char **environment)
{
    static const char *const kKnown[] = {"SWITCH_CONSOLE_RELAY_OPTIONS", "SWITCH_CONSOLE_LOCK",
                                         "SWITCH_CONSOLE_RESTART_ON_UPGRADE", kStateVariable};
    static const char kPrefix[] = "SWITCH_CONSOLE_";
    std::vector<std::string> told;
    for (char **entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        // sizeof counts the terminator, so one is taken off to compare the prefix alone. Variables
        // without the prefix are none of the relay's business.
        if (std::strncmp(*entry, kPrefix, sizeof(kPrefix) - 1) != 0)
            continue;
        const std::string name = std::string(*entry).substr(0, std::string(*entry).find('='));
        std::string nearest;
        size_t best = 4; // a closer name than this is taken for a slip of the keyboard
        bool known = false;
        for (const char *candidate : kKnown) {
            // Distance 0 is an exact match, so one loop finds both whether the name is known and
            // which is nearest. SWITCH_CONSOLE_LOK is 1 away from SWITCH_CONSOLE_LOCK and gets
            // that suggestion.
            const size_t d = distance(name, candidate);
            known = known || d == 0;
            if (d < best) {
                best = d;
                nearest = candidate;
            }
        }
        if (!known)
            told.push_back("unknown setting " + name + " in the environment" +
                           (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
        // Read by the package's scripts, not by the relay: its value is checked here all the same.
        const std::string value = std::string(*entry).substr(name.size() + 1);
        if (name == "SWITCH_CONSOLE_RESTART_ON_UPGRADE" && value != "warm" && value != "no")
            told.push_back("SWITCH_CONSOLE_RESTART_ON_UPGRADE is \"" + value +
                           "\": warm (the console restarted warm when an upgrade replaced it or its library) or no "
                           "(only said)");
    }
    return told;
}

} // namespace relay
