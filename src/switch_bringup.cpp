// SPDX-License-Identifier: Apache-2.0
// Bringing the switch up at start: the profile pair, library initialisation, switch creation and the four event hooks.
#include "switch_bringup.h"

#include <cstdio>
#include <cstring>

#include "console_io.h"
#include "profile_service.h"

void on_switch_state_change(sai_object_id_t switch_id, sai_switch_oper_status_t switch_oper_status)
{
    (void)switch_id;
    (void)switch_oper_status;
}

void on_shutdown_request(sai_object_id_t switch_id)
{
    (void)switch_id;
}

void on_fdb_event(uint32_t count, sai_fdb_event_notification_data_t *data)
{
    (void)count;
    (void)data;
}

void on_port_state_change(uint32_t count, sai_port_oper_status_notification_t *data)
{
    (void)count;
    (void)data;
}

void boot()
{
    gProfileMap["SAI_INIT_CONFIG_FILE"] = "config.bcm";

    // Nothing acts on this status; it is overwritten below.
    int status = sai_api_initialize(0, &services);

    constexpr uint32_t attrSz = 6;
    sai_attribute_t attr[attrSz];
    std::memset(attr, 0, sizeof(attr));
    const sai_mac_t mac = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

    attr[0].id = SAI_SWITCH_ATTR_INIT_SWITCH;
    attr[0].value.booldata = true;
    attr[1].id = SAI_SWITCH_ATTR_SRC_MAC_ADDRESS;
    std::memcpy(attr[1].value.mac, mac, sizeof(mac));
    attr[2].id = SAI_SWITCH_ATTR_SWITCH_STATE_CHANGE_NOTIFY;
    attr[2].value.ptr = reinterpret_cast<void *>(on_switch_state_change);
    attr[3].id = SAI_SWITCH_ATTR_SWITCH_SHUTDOWN_REQUEST_NOTIFY;
    attr[3].value.ptr = reinterpret_cast<void *>(on_shutdown_request);
    attr[4].id = SAI_SWITCH_ATTR_FDB_EVENT_NOTIFY;
    attr[4].value.ptr = reinterpret_cast<void *>(on_fdb_event);
    attr[5].id = SAI_SWITCH_ATTR_PORT_STATE_CHANGE_NOTIFY;
    attr[5].value.ptr = reinterpret_cast<void *>(on_port_state_change);

    sai_switch_api_t *sai_switch_api = nullptr;
    int rv = sai_api_query(SAI_API_SWITCH, reinterpret_cast<void **>(&sai_switch_api));

    // Only a table the query vouched for is called through; a switch that was not created never shows 0.
    sai_object_id_t gSwitchId = SAI_NULL_OBJECT_ID;
    if (rv != SAI_STATUS_SUCCESS)
        status = rv;
    else if (sai_switch_api == nullptr || sai_switch_api->create_switch == nullptr)
        status = SAI_STATUS_FAILURE;
    else
        status = sai_switch_api->create_switch(&gSwitchId, attrSz, attr);

    // Formatted here and written whole, after whatever the library has printed.
    char line[64];
    int length = std::snprintf(line, sizeof(line), "Result: api query %d, create_switch=%d\n", rv, status);
    write_out(line, static_cast<size_t>(length));
}
