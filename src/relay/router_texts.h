// SPDX-License-Identifier: Apache-2.0
// What the router says in words: who holds the console, the notices to clients that wait or take a turn over, and
// the log's records of a command's end and of lines taken back. Pure, so that each can be tried by a table.
#pragma once

#include <cstddef>
#include <string>

namespace relay {

// Who holds the console and with what: "alice runs \"show c\"", or, for a turn whose owner went leaving the
// console inside a command, "the console is inside ..., left running by bob (uid 1001, gone) since ...".
// left_by is "user\tuid" as the turns keep it; front is the command the console runs, "" when none is shown yet.
struct Holder {
    bool left = false;
    std::string left_by;
    std::string since;
    std::string owner; // the owner's user name; "" for a client the router no longer knows
    std::string front;
};
std::string holder_text(const Holder &holder);

// To a client whose line waits behind another's: who holds the console, and for how long it has (ran_ms) unless
// its owner went, when the client is told how it may end it: a session that takes the turn over, and an interrupt
// where it may interrupt another's command.
std::string waiting_notice(const Holder &holder, long long ran_ms, bool may_interrupt = false);

// To the session that takes a turn over: what it takes.
std::string take_over_notice(const Holder &holder);

// The log's record of a line the console's loop finished: "user(uid)#client 1.234 s status=0".
std::string end_record(const std::string &who, long long ms, const std::string &status);

// The log's record of a client's lines taken back before they ran.
std::string withdrawn_record(const std::string &who, size_t lines, const std::string &why);

// What a turn does once the console is at its prompt with every byte written for it taken: it ends (nothing more
// of its owner's, or its slice has run while others wait), it keeps the console for an exclusive owner with nothing
// more to run, or its next lines are written.
enum class AtRest { end, keep, feed };
AtRest turn_at_rest(bool more_lines, bool holding, bool keeps);

} // namespace relay
