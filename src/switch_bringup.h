// SPDX-License-Identifier: Apache-2.0
// Bringing the switch up at start: the profile pair, library initialisation, switch creation and the four event hooks.
#pragma once

#include <cstdint>

#include "switch_library.h"

void boot();

// The event hooks handed to the library with the switch; they take what they are given and do nothing.
void on_switch_state_change(sai_object_id_t switch_id, sai_switch_oper_status_t switch_oper_status);
void on_shutdown_request(sai_object_id_t switch_id);
void on_fdb_event(uint32_t count, sai_fdb_event_notification_data_t *data);
void on_port_state_change(uint32_t count, sai_port_oper_status_notification_t *data);
