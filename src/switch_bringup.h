// SPDX-License-Identifier: Apache-2.0
// Bringing the switch up at start: the profile pair, library initialisation, switch creation and the four event hooks.
#pragma once

#include <cstdint>

#include "protocol/console_control.h"
#include "switch_library.h"

void boot();

// Under a relay that names a warm-boot file (SWITCH_CONSOLE_WARM_BOOT_FILE), the profile also names that file for the
// library to write its state to and read it back from, and says the kind of start (SWITCH_CONSOLE_BOOT_TYPE): the
// switch's id and table are then kept for a warm shutdown. Without it the profile is the one pair.
// A warm start that did not bring the switch up: the relay starts the console again cold.
bool warm_start_failed();
// The planned shutdown before a warm start: the restart type read, SAI_SWITCH_ATTR_RESTART_WARM set, the switch
// removed, the library uninitialised. A step refused before the removal leaves everything as it was (refused); one
// that fails from the removal on leaves the switch to a cold start (failed). *status and *step say where it ended.
relay::Shutdown shutdown_warm(long long *status, const char **step);

// The event hooks handed to the library with the switch; they take what they are given and do nothing.
void on_switch_state_change(sai_object_id_t switch_id, sai_switch_oper_status_t switch_oper_status);
void on_shutdown_request(sai_object_id_t switch_id);
void on_fdb_event(uint32_t count, sai_fdb_event_notification_data_t *data);
void on_port_state_change(uint32_t count, sai_port_oper_status_notification_t *data);
