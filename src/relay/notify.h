// SPDX-License-Identifier: Apache-2.0
// Tells the service manager the relay's state, by the notification protocol systemd documents: one datagram to the
// socket named in $NOTIFY_SOCKET, so that readiness never depends on a library being there at build time. And the
// service manager's store of descriptors, which keeps the console's pipes and the socket while no relay runs, and
// hands them to the next one as $LISTEN_FDS.
#pragma once

#include <map>
#include <string>

namespace relay {

// Sends state (such as "READY=1") when the relay runs under a service manager that listens; does nothing otherwise.
void notify_service_manager(const char *state);

// Gives the service manager a copy of fd to keep under name; replaces none of the same name.
void store_descriptor(const std::string &name, int fd);
// The service manager closes its copies kept under name.
void remove_stored_descriptor(const std::string &name);

// The descriptors the service manager handed this process at start, by name; the variables that said so are taken
// out of the environment, so that no program the relay runs takes them for its own.
std::map<std::string, int> stored_descriptors();

} // namespace relay
