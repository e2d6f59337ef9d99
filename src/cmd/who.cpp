// SPDX-License-Identifier: Apache-2.0
// Who is connected to the relay, a line each under a heading.
#include "modes.h"

#include <unistd.h>

#include <cstdlib>

#include "json.h"

namespace cmd {

int run_who(Connection &connection, const Settings &settings)
{
    send_frame(connection, relay::kWho, "");
    char type = 0;
    std::string payload;
    if (!next_frame(connection, &type, &payload, timeout_ms(settings)))
        fail(kTimedOut, "no answer within " + seconds(settings.timeout) + " s");
    if (type != relay::kList)
        relay_ended(type, payload);
    if (!settings.json) {
        std::string text = "USER\tUID\tMODE\tSINCE\tRUNNING\n" + payload;
        write_all(STDOUT_FILENO, text.data(), text.size());
        return 0;
    }
    // One object a row: "user\tuid\tmode\tsince\trunning".
    for (const std::string &row : output_lines(payload)) {
        std::string fields[5];
        size_t at = 0;
        for (int i = 0; i < 5; ++i) {
            size_t end = i < 4 ? row.find('\t', at) : std::string::npos;
            fields[i] = row.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? row.size() : end + 1;
        }
        const std::string text = JsonObject()
                                     .string("user", fields[0])
                                     .number("uid", std::atoll(fields[1].c_str()))
                                     .string("mode", fields[2])
                                     .string("since", fields[3])
                                     .string("running", fields[4])
                                     .line();
        write_all(STDOUT_FILENO, text.data(), text.size());
    }
    return 0;
}

} // namespace cmd
