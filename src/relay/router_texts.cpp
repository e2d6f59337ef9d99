// SPDX-License-Identifier: Apache-2.0
// What the router says in words, and what a turn does at rest.
#include "router_texts.h"

#include <charconv>
#include <cstdio>

#include "protocol/protocol.h"

namespace relay {

// Turns a snapshot of who holds the console into the sentences clients read, writes the log's
// records, and decides what a turn does at rest. Both notices build on the one holder sentence, so
// a change to its wording shows in each. Everything comes from the arguments, so the caller
// gathers the router's state first.
std::string holder_text(const Holder &holder)
{
    const std::string what = holder.front.empty() ? "a command" : "\"" + holder.front + "\"";
    if (holder.left) {
        // "bob\t1001" splits into "bob" and "1001". Without a tab both parts are the whole text,
        // as npos + 1 wraps to 0.
        const std::string who = holder.left_by.substr(0, holder.left_by.find('\t'));
        const std::string uid = holder.left_by.substr(holder.left_by.find('\t') + 1);
        return "the console is inside " + what + ", left running by " + who + " (uid " + uid + ", gone) since " +
               holder.since;
    }
    return (holder.owner.empty() ? "a client" : holder.owner) + " runs " + what;
}

std::string waiting_notice(const Holder &holder, long long ran_ms, bool may_interrupt)
{
    std::string told = "waiting for the console: " + holder_text(holder);
    if (holder.left && may_interrupt)
        return told + "; interrupt it (switch-console-cmd --interrupt), or attach a session (switch-console-cmd -i) "
                      "to take it over and end it";
    if (holder.left)
        return told + "; attach a session (switch-console-cmd -i) to take it over and end it";
    // 1234 ms reads " (1.2 s)".
    char ran[32];
    std::snprintf(ran, sizeof(ran), " (%.1f s)", static_cast<double>(ran_ms) / 1000);
    return told + ran;
}

std::string take_over_notice(const Holder &holder)
{
    return holder_text(holder) + kTakenOverEnd;
}

std::string end_record(const std::string &who, long long ms, const std::string &status)
{
    // Written out by hand: this runs for every command, and a few string concatenations cost more than the rest.
    std::string text;
    // Room for the seconds' digits, the fraction and " status=", so that the appends need not
    // allocate again.
    text.reserve(who.size() + status.size() + 40);
    text += who;
    text += ' ';
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), ms / 1000).ptr;
    text.append(digits, static_cast<size_t>(end - digits));
    // For 1234 ms the digits are 2, 3 and 4, after the whole second above: "1.234 s". The array
    // has no terminating null, so it is appended by its size.
    const char fraction[6] = {'.',
                              static_cast<char>('0' + ms % 1000 / 100),
                              static_cast<char>('0' + ms % 100 / 10),
                              static_cast<char>('0' + ms % 10),
                              ' ',
                              's'};
    text.append(fraction, sizeof(fraction));
    if (!status.empty()) {
        text += " status=";
        text += status;
    }
    return text;
}

std::string withdrawn_record(const std::string &who, size_t lines, const std::string &why)
{
    return "withdrawn " + who + ": " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " not yet run, " +
           why;
}

AtRest turn_at_rest(bool more_lines, bool holding, bool keeps)
{
    // holding counts only while lines remain, and keeps only once none do.
    if ((more_lines && holding) || (!more_lines && !keeps))
        return AtRest::end;
    return more_lines ? AtRest::feed : AtRest::keep;
}

} // namespace relay
