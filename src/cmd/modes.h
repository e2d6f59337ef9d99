// SPDX-License-Identifier: Apache-2.0
// The client's modes, each in a file of its name: a one-shot command or a script (one_shot.cpp), an attached
// session read from a script (attached.cpp) or edited at a terminal (session.cpp), a watcher (watcher.cpp), the
// list of who is connected (who.cpp), the relay's figures (stats.cpp), and the relay's program replaced (reload.cpp),
// the running command interrupted (interrupt.cpp) or the console restarted (restart.cpp). Each returns the client's
// exit status.
#pragma once

#include <string>

#include "connection.h"

namespace cmd {

// These two connect for themselves, so that a line that cannot reach the relay still has its result.
int run_one_shot(const Settings &settings, const std::string &line);
int run_script(const Settings &settings);
int run_attached(Connection &connection, const Settings &settings);
int run_watcher(Connection &connection, const Settings &settings);
int run_who(Connection &connection, const Settings &settings);
// The relay's figures (stats.cpp).
int run_stats(Connection &connection, const Settings &settings);
// Interrupts the command the console runs now (interrupt.cpp); and what the relay says of an interrupt, as text.
int run_interrupt(Connection &connection, const Settings &settings);
struct Interruption {
    std::string result, command, user, why;
    long long uid = 0, ms = 0;
};
Interruption parse_interruption(const std::string &payload);
std::string interruption_text(const Interruption &told);
// 0 interrupted, 124 sent but still running when the relay gave its verdict, 1 nothing to interrupt, 2 refused.
int interruption_status(const Interruption &told);
// Asks the relay to replace its program (reload.cpp).
int run_reload(Connection &connection, const Settings &settings);
// --restart-console [--cold]: the console restarted under the relay once at rest; -t bounds the wait for rest.
int run_restart_console(Connection &connection, const Settings &settings, bool cold);
// --warm-reboot [--kexec]: the console shut down warm and the host rebooted by systemd, the chip forwarding; connects
// for itself, so that with --json every outcome, no relay among them, is one object.
int run_warm_reboot(const Settings &settings, bool kexec);
// An attached session edited with libedit, when libedit can be loaded; returns -1, having done nothing, when not.
int run_edited_session(Connection &connection, const Settings &settings);

} // namespace cmd
