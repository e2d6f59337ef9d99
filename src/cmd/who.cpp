// SPDX-License-Identifier: Apache-2.0
// Who is connected to the relay, a line each under a heading.
#include "modes.h"

#include <unistd.h>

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
    std::string text = "USER\tUID\tMODE\tSINCE\tRUNNING\n" + payload;
    write_all(STDOUT_FILENO, text.data(), text.size());
    return 0;
}

} // namespace cmd
