// SPDX-License-Identifier: Apache-2.0
// The client's modes chosen by its options, and the table of which options go with which mode.
#include "modes_chosen.h"

#include <initializer_list>

namespace cmd {

namespace {

// Mode sets are numbered apart from the Given bits, though both are plain unsigned:
// bit(Mode::one_shot) and kSession are both 1. Mixing the two compiles without a word.
constexpr unsigned bit(Mode mode)
{
    return 1u << static_cast<unsigned>(mode);
}

constexpr unsigned modes(std::initializer_list<Mode> list)
{
    unsigned set = 0;
    for (Mode mode : list)
        set |= bit(mode);
    return set;
}

// warm_reboot is the last mode, number 9, so this is 512 * 2 - 1 = 1023, ten bits set. A mode
// added after it would fall outside and be refused by each rule built from kAllModes.
constexpr unsigned kAllModes = bit(Mode::warm_reboot) * 2 - 1;
constexpr unsigned kShowing = modes({Mode::session, Mode::watcher, Mode::who, Mode::stats});
constexpr unsigned kRunningLines = modes({Mode::one_shot, Mode::script});

// An option, or any of several, refused in the modes named, in these words ("%" stands for the command line's first
// word). Looked at in order: the first that applies is said.
struct Rule {
    // One matching bit is enough for the rule to apply.
    unsigned options;
    unsigned goes_with; // the modes it goes with; it is refused in every other
    const char *words;
};

// What the options that act take beside them: -s and -t, and a few of their own.
constexpr unsigned kBesideReload =
    kSession | kWatcher | kWho | kStats | kCommandLine | kJson | kExclusive | kStopOnError | kLines | kUsers;
// Each of these sets lists what is refused, not what is allowed. The other acting options are here
// because mode_of puts --warm-reboot before them; --restart-console in turn need not name
// --warm-reboot, which would have won.
constexpr unsigned kBesideWarmReboot = kSession | kWatcher | kWho | kStats | kReload | kInterrupt | kRestart |
                                       kCommandLine | kExclusive | kStopOnError | kLines | kUsers | kInterruptOnTimeout;
// --json, -x and -e must be named here: their own rules further down let the restart mode through.
constexpr unsigned kBesideRestart = kSession | kWatcher | kWho | kStats | kReload | kInterrupt | kCommandLine | kJson |
                                    kExclusive | kStopOnError | kLines | kUsers;
constexpr unsigned kBesideInterrupt =
    kSession | kWatcher | kWho | kStats | kReload | kCommandLine | kExclusive | kStopOnError | kLines | kUsers;

// A pair is refused through the option that lost: "-w --who" chooses the watcher, and the kWho
// rule leaves that mode out. The order decides the message, so the sets of the acting options
// stand before the general rules for single options.
constexpr Rule kRules[] = {
    {kStats, kAllModes & ~bit(Mode::who), "--who and --stats exclude each other"},
    {kWatcher, kAllModes & ~bit(Mode::session), "-i and -w exclude each other"},
    {kWho, kAllModes & ~bit(Mode::session), "-i and --who exclude each other"},
    {kStats, kAllModes & ~bit(Mode::session), "-i and --stats exclude each other"},
    {kWho, kAllModes & ~bit(Mode::watcher), "-w and --who exclude each other"},
    {kStats, kAllModes & ~bit(Mode::watcher), "-w and --stats exclude each other"},
    {kBesideReload, kAllModes & ~bit(Mode::reload), "--reload goes with -s and -t alone"},
    {kCold, bit(Mode::restart), "--cold goes with --restart-console"},
    {kKexec, bit(Mode::warm_reboot), "--kexec goes with --warm-reboot"},
    {kBesideWarmReboot, kAllModes & ~bit(Mode::warm_reboot),
     "--warm-reboot goes with -s, -t, --json and --kexec alone"},
    {kBesideRestart, kAllModes & ~bit(Mode::restart), "--restart-console goes with -s, -t and --cold alone"},
    {kBesideInterrupt, kAllModes & ~bit(Mode::interrupt), "--interrupt goes with -s, -t and --json alone"},
    {kInterruptOnTimeout, kRunningLines, "--interrupt-on-timeout goes with a command or a script"},
    {kCommandLine, kAllModes & ~bit(Mode::session), "-i takes no command line: %"},
    {kCommandLine, kAllModes & ~bit(Mode::watcher), "-w takes no command line: %"},
    {kCommandLine, kAllModes & ~bit(Mode::who), "--who takes no command line: %"},
    {kCommandLine, kAllModes & ~bit(Mode::stats), "--stats takes no command line: %"},
    {kLines, modes({Mode::session, Mode::watcher}), "-n goes with -i or -w"},
    {kUsers, bit(Mode::watcher), "-u goes with -w"},
    {kExclusive, kAllModes & ~kShowing, "-x goes with a command or a script"},
    {kTimeout, kAllModes & ~bit(Mode::watcher), "-t does not go with -w, which waits for ever"},
    {kStopOnError, kAllModes & ~kShowing & ~bit(Mode::one_shot), "-e goes with a script on standard input"},
    {kJson, kAllModes & ~modes({Mode::session, Mode::watcher, Mode::reload}),
     "--json goes with a command, a script, --who or --stats"},
};

} // namespace

Mode mode_of(unsigned given)
{
    // The order is the precedence that kRules counts on. "-i show" gives session, not one_shot,
    // and is then refused for its command line.
    for (const auto &[option, mode] : {std::pair<unsigned, Mode>{kWarmReboot, Mode::warm_reboot},
                                       {kRestart, Mode::restart},
                                       {kInterrupt, Mode::interrupt},
                                       {kReload, Mode::reload},
                                       {kSession, Mode::session},
                                       {kWatcher, Mode::watcher},
                                       {kWho, Mode::who},
                                       {kStats, Mode::stats}})
        if (given & option)
            return mode;
    // Options that choose no mode do not matter here: "-x" alone is still a script.
    return given & kCommandLine ? Mode::one_shot : Mode::script;
}

std::string refusal(unsigned given, const std::string &first_word)
{
    const unsigned mode = bit(mode_of(given));
    for (const Rule &rule : kRules) {
        // For "--reload -x" the mode bit is 64. The rules on --who, --stats and -w are skipped as
        // none of those was given; kBesideReload holds kExclusive and its modes lack 64, so its
        // words are returned.
        if ((given & rule.options) == 0 || (rule.goes_with & mode) != 0)
            continue;
        std::string words = rule.words;
        // Only the rule's own "%" is replaced; one inside the user's word stays as typed. "-w show
        // vlan" ends in "-w takes no command line: show".
        if (const size_t at = words.find('%'); at != std::string::npos)
            words.replace(at, 1, first_word);
        return words;
    }
    return "";
}

} // namespace cmd
