// SPDX-License-Identifier: Apache-2.0
// Lines taken back from the console before it begins them, one client's or every one's as the relay stops; and the
// console's input closed or ended, with the lines it leaves counted.
#include "router.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "protocol/protocol.h"
#include "router_texts.h"

namespace relay {

// Lines that must not run until the one before is done: those of a client that stops at a failure, and those of one
// that asked for its lines one at a time when the console cannot withdraw a line written to it.
bool Router::one_at_a_time(const TurnClient &client)
{
    return (client.stepwise & kStopOnFailure) != 0 || ((client.stepwise & kOneAtATime) != 0 && !sink_.console_gates());
}

// The client's lines written to the console and not begun, withdrawn by the gate; how many.
size_t Router::withdraw_written(unsigned long id)
{
    if (!sink_.console_gates() || input_.unbegun_of(id) == 0)
        return 0;
    const std::vector<Untaken> lines = input_.withdrawn(sink_.withdraw_written(input_.enqueued()));
    if (lines.empty())
        return 0;
    view_.drop_after(lines.back().start);
    if (TurnClient *client = turns_.find_mutable(id))
        client->written -= std::min<unsigned long long>(client->written, lines.size());
    // The console waits at its prompt for lines that are all withdrawn: the turn is over as at a prompt.
    if (turns_.owner() == id && input_.all_taken() && !turns_.idle()) {
        view_.clear();
        turns_.set_idle(true);
        // Decided as at a prompt; an exclusive owner that keeps the console is not told again that its lines were
        // taken, as the prompt before told it.
        if (turn_at_rest(turns_.has_lines(id), turns_.holding(sink_.now_ms()), keeps_console(id)) == AtRest::end)
            end_turn();
    }
    return lines.size();
}

size_t Router::withdraw(unsigned long id, const std::string &why)
{
    const size_t lines = turns_.withdraw(id) + withdraw_written(id);
    if (lines > 0) {
        sink_.log_record("relay", withdrawn_record(who(id), lines, why));
        sink_.count_lines(Outcome::not_run, -1, -1, lines);
    }
    return lines;
}

void Router::withdraw_all(const std::string &why, bool for_good)
{
    stopping_ = true;
    std::vector<unsigned long> ids;
    for (const auto &[id, client] : clients_)
        if (id != kRelayBefore && !client.gone)
            ids.push_back(id);
    for (unsigned long id : ids) {
        const size_t lines = withdraw(id, why);
        if (lines == 0)
            continue;
        const std::string told = std::to_string(lines) + (for_good ? "\t" + why : "");
        sink_.to_client(id, kWithdrawn, told.data(), told.size());
    }
}

void Router::console_ended()
{
    console_output_ended();
    size_t lines = input_.untaken();
    for (const auto &[id, client] : clients_)
        if (const TurnClient *turn = turns_.find(id))
            lines += turn->lines.size();
    if (lines > 0)
        sink_.count_lines(Outcome::console_ended, -1, -1, lines);
}

void Router::input_closed()
{
    // What was written runs to the end of the input, as it would from a pipe closed behind it.
    closed_ = true;
    input_.close();
}

} // namespace relay
