// SPDX-License-Identifier: Apache-2.0
// Tells the service manager the relay's state, by the notification protocol systemd documents: one datagram to the
// socket named in $NOTIFY_SOCKET, so that readiness never depends on a library being there at build time.
#pragma once

namespace relay {

// Sends state (such as "READY=1") when the relay runs under a service manager that listens; does nothing otherwise.
void notify_service_manager(const char *state);

} // namespace relay
