// SPDX-License-Identifier: Apache-2.0
// Who is connected, as the list of clients and the figures say it.
#include "clients.h"

#include <string>

#include "router.h"

namespace relay {

std::string Clients::who(const Router &router, unsigned long asker) const
{
    std::string list;
    for (const auto &[id, client] : clients_) {
        static const char *const kModes[] = {"command", "attached", "watcher"};
        const Mode mode = router.mode(id);
        // The asking connection is listed as what it is doing, so that the list is never empty and no one reads it
        // as a command; a connection that lists and also sends lines is shown as what it is first.
        const bool only_listing =
            id == asker && mode == Mode::command && router.running(id).empty() && !router.is_exclusive(id);
        const char *shown = only_listing              ? "listing"
                            : router.is_exclusive(id) ? "exclusive"
                                                      : kModes[static_cast<int>(mode)];
        std::string line = client.user + "\t" + std::to_string(client.uid) + "\t" + shown + "\t" + client.since;
        const std::string running = router.running(id);
        if (!running.empty())
            line += "\t" + running;
        list += line + "\n";
    }
    // A client that went and left the console inside a command still holds it, until a session takes it over.
    const std::string gone = router.gone_holder_row();
    if (!gone.empty())
        list += gone + "\n";
    return list;
}

void Clients::count_modes(const Router &router, size_t counts[4]) const
{
    for (const auto &[id, client] : clients_) {
        const Mode mode = router.mode(id);
        if (router.is_exclusive(id))
            ++counts[1];
        else if (mode == Mode::attached)
            ++counts[2];
        else if (mode == Mode::watcher)
            ++counts[3];
        else if (!client.closing)
            ++counts[0];
    }
}

} // namespace relay
