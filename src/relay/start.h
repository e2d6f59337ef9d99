// SPDX-License-Identifier: Apache-2.0
// The relay's parts, and the ways a relay starts with them: with a console of its own, with the console the service
// manager kept after a relay died, or in place of a relay whose program it replaces, with the state that one carried.
// Each way leaves the parts ready to serve.
#pragma once

#include <signal.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clients.h"
#include "console_child.h"
#include "log.h"
#include "metrics_file.h"
#include "options.h"
#include "router.h"
#include "state.h"
#include "wiring.h"

namespace relay {

// What the relay serves with, owned by main for the relay's life; the router is made once the console's mark is known.
struct Relay {
    Relay(const ClientLimits &limits, MetricsPage &metrics_page)
        : metrics(metrics_page), clients(limits, log, metrics), wiring(clients, log, console, metrics)
    {
        log.set_metrics(&metrics);
    }
    MetricsPage &metrics;
    int metrics_fd = -1; // the page's descriptor, which the service manager keeps and a replacement is handed
    Log log;
    Clients clients;
    ConsoleChild console;
    Wiring wiring;
    std::optional<Router> router;
    int listener = -1;                        // the socket clients connect to
    int lock = -1;                            // held while the socket is served
    long long since_ms = 0;                   // when the first of the relays serving this console started, UTC
    std::vector<PendingInterrupt> interrupts; // carried from the relay this one replaced, for the loop
    MetricsFile metrics_file;
    long long started_utc_ms = 0; // when this relay's program started
    bool warm_at_start = false;   // the console was started warm as the service started: cold at once if that fails
};

// The relay's counters and what it knows now, in Prometheus's text format.
std::string relay_metrics(const Relay &relay, bool up = true);

// --check: says what is wrong with the options, or what this program would take over; the relay's exit status.
int check_options(const Options &options, const std::vector<std::string> &unknown);

// The options' bounds and groups for the clients; ends the relay when a group named is not there.
ClientLimits client_limits(const Options &options);

// The signals the loop takes through a descriptor of its own (returned); a broken client connection is no signal.
int take_signals();

// In place of the relay whose program this one replaces: its socket, lock, console, router, clients and log as it
// left them, and the client that asked told.
void start_replaced(const Options &options, RelayState carried, Relay *relay);

// A relay started by the service manager: the socket made or taken from the manager's store (stored, by name), and
// the console the store kept, found again, or else a console started anew.
void start_served(const Options &options, const ClientLimits &limits, const std::map<std::string, int> &stored,
                  Relay *relay);

} // namespace relay
