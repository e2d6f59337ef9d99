// SPDX-License-Identifier: Apache-2.0
// Tests of which options go with which of the client's modes: every option beside every mode, refused in the words a
// user has always been told, or taken.
#include "cmd/modes_chosen.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using cmd::Mode;
using namespace cmd;

// The mode in each pair is the one its own options choose before the extra option is added, not
// the one the joined mask would choose. So the row for session beside kReload carries the words of
// --reload, though the mask then asks for both. Ten modes by eighteen options make 180 pairs; 137
// of them have a row in refused, and the other 43 must be taken. The script mode is chosen by no
// bit at all, so its mask is 0 and each option beside it is in effect tested alone, which is why
// it has only four rows.
TEST(ModesChosen, EachOptionBesideEachModeIsTakenOrRefusedInItsWords)
{
    // The options that choose each mode ("echo" is the command line's first word).
    const std::vector<std::pair<Mode, unsigned>> modes = {
        {Mode::one_shot, kCommandLine},   {Mode::script, 0},         {Mode::session, kSession},
        {Mode::watcher, kWatcher},        {Mode::who, kWho},         {Mode::stats, kStats},
        {Mode::reload, kReload},          {Mode::restart, kRestart}, {Mode::interrupt, kInterrupt},
        {Mode::warm_reboot, kWarmReboot},
    };
    // Only the options listed here are tried, so a new option bit has to be added to this list as
    // well as to the refused table: a row for an option missing from here would never be looked
    // up, and the test would pass without checking it. The first nine also appear as choosers in
    // modes, so that modes are tried against each other; the rest only modify a mode.
    const std::vector<unsigned> options = {
        kSession, kWatcher, kWho,       kStats,       kReload, kRestart, kInterrupt, kWarmReboot,         kCommandLine,
        kLines,   kUsers,   kExclusive, kStopOnError, kJson,   kCold,    kKexec,     kInterruptOnTimeout, kTimeout};
    // {the mode, an option beside it, what is said}: every pair not here is taken.
    const std::vector<std::tuple<Mode, unsigned, std::string>> refused = {
        {Mode::one_shot, kSession, "-i takes no command line: echo"},
        {Mode::one_shot, kWatcher, "-w takes no command line: echo"},
        {Mode::one_shot, kWho, "--who takes no command line: echo"},
        {Mode::one_shot, kStats, "--stats takes no command line: echo"},
        {Mode::one_shot, kReload, "--reload goes with -s and -t alone"},
        {Mode::one_shot, kRestart, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::one_shot, kInterrupt, "--interrupt goes with -s, -t and --json alone"},
        {Mode::one_shot, kWarmReboot, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::one_shot, kLines, "-n goes with -i or -w"},
        {Mode::one_shot, kUsers, "-u goes with -w"},
        {Mode::one_shot, kStopOnError, "-e goes with a script on standard input"},
        {Mode::one_shot, kCold, "--cold goes with --restart-console"},
        {Mode::one_shot, kKexec, "--kexec goes with --warm-reboot"},
        {Mode::script, kLines, "-n goes with -i or -w"},
        {Mode::script, kUsers, "-u goes with -w"},
        {Mode::script, kCold, "--cold goes with --restart-console"},
        {Mode::script, kKexec, "--kexec goes with --warm-reboot"},
        {Mode::session, kWatcher, "-i and -w exclude each other"},
        {Mode::session, kWho, "-i and --who exclude each other"},
        {Mode::session, kStats, "-i and --stats exclude each other"},
        {Mode::session, kReload, "--reload goes with -s and -t alone"},
        {Mode::session, kRestart, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::session, kInterrupt, "--interrupt goes with -s, -t and --json alone"},
        {Mode::session, kWarmReboot, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::session, kCommandLine, "-i takes no command line: echo"},
        {Mode::session, kUsers, "-u goes with -w"},
        {Mode::session, kExclusive, "-x goes with a command or a script"},
        {Mode::session, kStopOnError, "-e goes with a script on standard input"},
        {Mode::session, kJson, "--json goes with a command, a script, --who or --stats"},
        {Mode::session, kCold, "--cold goes with --restart-console"},
        {Mode::session, kKexec, "--kexec goes with --warm-reboot"},
        {Mode::session, kInterruptOnTimeout, "--interrupt-on-timeout goes with a command or a script"},
        {Mode::watcher, kSession, "-i and -w exclude each other"},
        {Mode::watcher, kWho, "-w and --who exclude each other"},
        {Mode::watcher, kStats, "-w and --stats exclude each other"},
        {Mode::watcher, kReload, "--reload goes with -s and -t alone"},
        {Mode::watcher, kRestart, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::watcher, kInterrupt, "--interrupt goes with -s, -t and --json alone"},
        {Mode::watcher, kWarmReboot, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::watcher, kCommandLine, "-w takes no command line: echo"},
        {Mode::watcher, kExclusive, "-x goes with a command or a script"},
        {Mode::watcher, kStopOnError, "-e goes with a script on standard input"},
        {Mode::watcher, kJson, "--json goes with a command, a script, --who or --stats"},
        {Mode::watcher, kCold, "--cold goes with --restart-console"},
        {Mode::watcher, kKexec, "--kexec goes with --warm-reboot"},
        {Mode::watcher, kInterruptOnTimeout, "--interrupt-on-timeout goes with a command or a script"},
        {Mode::watcher, kTimeout, "-t does not go with -w, which waits for ever"},
        {Mode::who, kSession, "-i and --who exclude each other"},
        {Mode::who, kWatcher, "-w and --who exclude each other"},
        {Mode::who, kStats, "--who and --stats exclude each other"},
        {Mode::who, kReload, "--reload goes with -s and -t alone"},
        {Mode::who, kRestart, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::who, kInterrupt, "--interrupt goes with -s, -t and --json alone"},
        {Mode::who, kWarmReboot, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::who, kCommandLine, "--who takes no command line: echo"},
        {Mode::who, kLines, "-n goes with -i or -w"},
        {Mode::who, kUsers, "-u goes with -w"},
        {Mode::who, kExclusive, "-x goes with a command or a script"},
        {Mode::who, kStopOnError, "-e goes with a script on standard input"},
        {Mode::who, kCold, "--cold goes with --restart-console"},
        {Mode::who, kKexec, "--kexec goes with --warm-reboot"},
        {Mode::who, kInterruptOnTimeout, "--interrupt-on-timeout goes with a command or a script"},
        {Mode::stats, kSession, "-i and --stats exclude each other"},
        {Mode::stats, kWatcher, "-w and --stats exclude each other"},
        {Mode::stats, kWho, "--who and --stats exclude each other"},
        {Mode::stats, kReload, "--reload goes with -s and -t alone"},
        {Mode::stats, kRestart, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::stats, kInterrupt, "--interrupt goes with -s, -t and --json alone"},
        {Mode::stats, kWarmReboot, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::stats, kCommandLine, "--stats takes no command line: echo"},
        {Mode::stats, kLines, "-n goes with -i or -w"},
        {Mode::stats, kUsers, "-u goes with -w"},
        {Mode::stats, kExclusive, "-x goes with a command or a script"},
        {Mode::stats, kStopOnError, "-e goes with a script on standard input"},
        {Mode::stats, kCold, "--cold goes with --restart-console"},
        {Mode::stats, kKexec, "--kexec goes with --warm-reboot"},
        {Mode::stats, kInterruptOnTimeout, "--interrupt-on-timeout goes with a command or a script"},
        {Mode::reload, kSession, "--reload goes with -s and -t alone"},
        {Mode::reload, kWatcher, "--reload goes with -s and -t alone"},
        {Mode::reload, kWho, "--reload goes with -s and -t alone"},
        {Mode::reload, kStats, "--reload goes with -s and -t alone"},
        {Mode::reload, kRestart, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::reload, kInterrupt, "--interrupt goes with -s, -t and --json alone"},
        {Mode::reload, kWarmReboot, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::reload, kCommandLine, "--reload goes with -s and -t alone"},
        {Mode::reload, kLines, "--reload goes with -s and -t alone"},
        {Mode::reload, kUsers, "--reload goes with -s and -t alone"},
        {Mode::reload, kExclusive, "--reload goes with -s and -t alone"},
        {Mode::reload, kStopOnError, "--reload goes with -s and -t alone"},
        {Mode::reload, kJson, "--reload goes with -s and -t alone"},
        {Mode::reload, kCold, "--cold goes with --restart-console"},
        {Mode::reload, kKexec, "--kexec goes with --warm-reboot"},
        {Mode::reload, kInterruptOnTimeout, "--interrupt-on-timeout goes with a command or a script"},
        {Mode::restart, kSession, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::restart, kWatcher, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::restart, kWho, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::restart, kStats, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::restart, kReload, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::restart, kInterrupt, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::restart, kWarmReboot, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::restart, kCommandLine, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::restart, kLines, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::restart, kUsers, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::restart, kExclusive, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::restart, kStopOnError, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::restart, kJson, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::restart, kKexec, "--kexec goes with --warm-reboot"},
        {Mode::restart, kInterruptOnTimeout, "--interrupt-on-timeout goes with a command or a script"},
        {Mode::interrupt, kSession, "--interrupt goes with -s, -t and --json alone"},
        {Mode::interrupt, kWatcher, "--interrupt goes with -s, -t and --json alone"},
        {Mode::interrupt, kWho, "--interrupt goes with -s, -t and --json alone"},
        {Mode::interrupt, kStats, "--interrupt goes with -s, -t and --json alone"},
        {Mode::interrupt, kReload, "--interrupt goes with -s, -t and --json alone"},
        {Mode::interrupt, kRestart, "--restart-console goes with -s, -t and --cold alone"},
        {Mode::interrupt, kWarmReboot, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::interrupt, kCommandLine, "--interrupt goes with -s, -t and --json alone"},
        {Mode::interrupt, kLines, "--interrupt goes with -s, -t and --json alone"},
        {Mode::interrupt, kUsers, "--interrupt goes with -s, -t and --json alone"},
        {Mode::interrupt, kExclusive, "--interrupt goes with -s, -t and --json alone"},
        {Mode::interrupt, kStopOnError, "--interrupt goes with -s, -t and --json alone"},
        {Mode::interrupt, kCold, "--cold goes with --restart-console"},
        {Mode::interrupt, kKexec, "--kexec goes with --warm-reboot"},
        {Mode::interrupt, kInterruptOnTimeout, "--interrupt-on-timeout goes with a command or a script"},
        {Mode::warm_reboot, kSession, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::warm_reboot, kWatcher, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::warm_reboot, kWho, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::warm_reboot, kStats, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::warm_reboot, kReload, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::warm_reboot, kRestart, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::warm_reboot, kInterrupt, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::warm_reboot, kCommandLine, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::warm_reboot, kLines, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::warm_reboot, kUsers, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::warm_reboot, kExclusive, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::warm_reboot, kStopOnError, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
        {Mode::warm_reboot, kCold, "--cold goes with --restart-console"},
        {Mode::warm_reboot, kInterruptOnTimeout, "--warm-reboot goes with -s, -t, --json and --kexec alone"},
    };
    // The rows are indexed by mode and option so that the loop below can ask about any pair,
    // including one without a row. Absence carries meaning here: a pair that is not found is
    // expected to be taken, so a forgotten row shows up as a failure when refusal returns words
    // for it.
    std::map<std::pair<Mode, unsigned>, std::string> said;
    // Assignment through the index means that a second row for the same mode and option would
    // silently replace the first. Two options that each choose a mode give the same mask whichever
    // comes first, so their two rows must hold the same words: session beside kReload and reload
    // beside kSession both expect "--reload goes with -s and -t alone". Changing one such row
    // without its twin makes one of the two checks fail.
    for (const auto &[mode, option, words] : refused)
        said[{mode, option}] = words;
    // The checks inside use EXPECT rather than ASSERT, so one wrong pair does not stop the run and
    // a single pass reports every pair that differs from the table.
    for (const auto &[mode, chosen_by] : modes) {
        // This ties the table's mode to the mask that stands for it. Without it, a mask that chose
        // some other mode would still be compared with this mode's rows, and the failures would
        // point at the wording instead of the choice.
        EXPECT_EQ(mode_of(chosen_by), mode);
        // A mode's own options must be acceptable before anything is added, or the refusals below
        // could not be put down to the added option. The word "echo" is passed even for modes
        // without kCommandLine, and the answer must still be empty, so a refusal has to depend on
        // the option bits and not on a word being supplied.
        EXPECT_EQ(refusal(chosen_by, "echo"), "");
        // Several rules can apply to one pair, and the table fixes which of them speaks. For
        // example, reload beside kCold expects the words about --cold, not those about --reload,
        // while warm_reboot beside kInterruptOnTimeout expects the words of --warm-reboot.
        // Reordering the checks behind refusal can therefore break this test even when the same
        // pairs are still refused.
        for (unsigned option : options) {
            // The lookup uses find, not the index operator, which would insert an empty entry for
            // each pair that is taken.
            const auto it = said.find({mode, option});
            // When the option is the mode's own, as with kWho beside who, the OR leaves the mask
            // unchanged and the pair must be taken, so such pairs have no row. The end test comes
            // before it->second is read, since a pair without a row has nothing to read. On
            // failure the message gives the mode as its enumerator's number and the option as the
            // decimal value of its bit.
            EXPECT_EQ(refusal(chosen_by | option, "echo"), it == said.end() ? "" : it->second)
                << "mode " << static_cast<int>(mode) << ", option bit " << option;
        }
    }
}

// mode_of has to answer even for masks that refusal turns down, such as kSession with kReload, so
// the order of precedence is tested here apart from the wording. The cases put restart and
// interrupt each ahead of reload, warm_reboot ahead of restart, and watcher ahead of who. The last
// case, kJson with kStopOnError, shows that script is the fallback for any mask in which no bit
// chooses a mode, and not just for a mask of 0.
TEST(ModesChosen, AnOptionThatActsChoosesTheModeBeforeOneThatShows)
{
    // {the options, the mode}
    const std::vector<std::pair<unsigned, Mode>> cases = {
        {kSession | kReload, Mode::reload},      {kReload | kRestart, Mode::restart},
        {kReload | kInterrupt, Mode::interrupt}, {kRestart | kWarmReboot, Mode::warm_reboot},
        {kWatcher | kWho, Mode::watcher},        {kCommandLine | kJson, Mode::one_shot},
        {kJson | kStopOnError, Mode::script},
    };
    // The mask is printed on failure because the compared values show only the modes, which would
    // not tell which combination went wrong. It appears as one decimal number, the sum of the bits
    // that were joined.
    for (const auto &[given, mode] : cases)
        EXPECT_EQ(mode_of(given), mode) << given;
}

} // namespace
