// SPDX-License-Identifier: Apache-2.0
// Who is connected to the relay, a line each under a heading; at a terminal, the relay and its console first.
#include "modes.h"

#include <unistd.h>

#include <cstdlib>

#include "columns.h"
#include "json.h"

namespace cmd {

int run_who(Connection &connection, const Settings &settings)
{
    // A relay that can say who it is is asked first: "<version>\t<since>\t<console pid>\t<console since>", and from
    // protocol 6 "\t<cold|warm>\t<what of the console was replaced on disk>", then "\t<since when the log leaves the
    // console's output out, or nothing>\t<bytes left out so far>".
    const bool identifies = await_protocol(connection, timeout_ms(settings)) >= 3;
    if (identifies)
        send_frame(connection, relay::kIdentify, "");
    send_frame(connection, relay::kWho, "");
    char type = 0;
    std::string payload, identity;
    for (;;) {
        if (!next_frame(connection, &type, &payload, timeout_ms(settings)))
            fail(kTimedOut, "no answer within " + seconds(settings.timeout) + " s");
        if (type != relay::kIdentity)
            break;
        identity = payload;
    }
    if (type != relay::kList)
        relay_ended(type, payload);
    const std::vector<std::string> relay = fields_of(identity, 8);
    const std::string &start = relay[4], &replaced = relay[5], &cut_since = relay[6];
    const long long not_logged = std::atoll(relay[7].c_str());
    if (!settings.json) {
        std::string text;
        // Scripts read the table alone, tab-separated; a person is told what serves them too, in columns.
        const bool person = isatty(STDOUT_FILENO);
        if (!identity.empty() && person) {
            text = "relay " + relay[0] + " since " + relay[1] + "; console pid " + relay[2] + " since " + relay[3] +
                   (start.empty() ? "" : ", started " + start) + "\n";
            // What a restart would bring in: the console keeps what it loaded until it is restarted.
            if (!replaced.empty())
                text += "replaced on disk since the console started: " + replaced +
                        "; switch-console-cmd --restart-console takes it in, the switch kept where the library can\n";
            if (!cut_since.empty())
                text += "the log leaves the console's output out since " + cut_since + " (" +
                        std::to_string(not_logged) +
                        " bytes so far): it prints faster than the log's bound allows; commands are still logged\n";
        }
        const std::string table = "USER\tUID\tMODE\tSINCE\tRUNNING\n" + payload;
        text += person ? aligned_columns(table) : table;
        write_all(STDOUT_FILENO, text.data(), text.size());
        return 0;
    }
    // One object a row: "user\tuid\tmode\tsince\trunning", with the relay's and its console's.
    for (const std::string &row : output_lines(payload)) {
        const std::vector<std::string> fields = fields_of(row, 5);
        JsonObject object;
        object.string("user", fields[0])
            .number("uid", std::atoll(fields[1].c_str()))
            .string("mode", fields[2])
            .string("since", fields[3])
            .string("running", fields[4]);
        if (!identity.empty())
            object.string("relay_version", relay[0])
                .string("relay_since", relay[1])
                .number("console_pid", std::atoll(relay[2].c_str()))
                .string("console_since", relay[3])
                .string("console_start", start)
                .string("console_replaced", replaced)
                .string("log_cut_since", cut_since)
                .number("log_not_logged_bytes", not_logged);
        const std::string text = object.line();
        write_all(STDOUT_FILENO, text.data(), text.size());
    }
    return 0;
}

} // namespace cmd
