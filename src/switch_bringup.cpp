// SPDX-License-Identifier: Apache-2.0
// Bringing the switch up at start: the profile pair, library initialisation, switch creation and the four event hooks.
#include "switch_bringup.h"

#include <cstdio>
#include <cstdlib>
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

namespace {

// Kept only for a warm shutdown, asked by the relay; the bare console forgets them, as ever.
bool gWarmBoot = false;
bool gWarmStart = false;
bool gWarmStartFailed = false;
sai_object_id_t gKeptSwitchId = SAI_NULL_OBJECT_ID;
sai_switch_api_t *gKeptSwitchApi = nullptr;

} // namespace

bool warm_start_failed()
{
    return gWarmStartFailed;
}

namespace {

// The step a warm shutdown ended at, in words for the relay to report.
char gShutdownStep[112];

const char *step_failed(const char *call, long long status)
{
    std::snprintf(gShutdownStep, sizeof(gShutdownStep), "%s returned status %lld", call, status);
    return gShutdownStep;
}

} // namespace

relay::Shutdown shutdown_warm(long long *status, const char **step)
{
    *status = SAI_STATUS_FAILURE;
    *step = "the console was started without a warm-boot file";
    if (!gWarmBoot)
        return relay::Shutdown::refused;
    *step = "the switch was not created";
    if (gKeptSwitchApi == nullptr || gKeptSwitchId == SAI_NULL_OBJECT_ID)
        return relay::Shutdown::refused;
    *step = "the library's switch table has no get_switch_attribute";
    if (gKeptSwitchApi->get_switch_attribute == nullptr)
        return relay::Shutdown::refused;
    sai_attribute_t attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.id = SAI_SWITCH_ATTR_RESTART_TYPE;
    *status = gKeptSwitchApi->get_switch_attribute(gKeptSwitchId, 1, &attr);
    if (*status != SAI_STATUS_SUCCESS) {
        *step = step_failed("get_switch_attribute(SAI_SWITCH_ATTR_RESTART_TYPE)", *status);
        return relay::Shutdown::refused;
    }
    if (attr.value.s32 == SAI_SWITCH_RESTART_TYPE_NONE) {
        *step = "the library cannot restart warm (SAI_SWITCH_ATTR_RESTART_TYPE is SAI_SWITCH_RESTART_TYPE_NONE)";
        return relay::Shutdown::refused;
    }
    *status = SAI_STATUS_FAILURE;
    *step = "the library's switch table has no set_switch_attribute";
    if (gKeptSwitchApi->set_switch_attribute == nullptr)
        return relay::Shutdown::refused;
    *step = "the library's switch table has no remove_switch";
    if (gKeptSwitchApi->remove_switch == nullptr)
        return relay::Shutdown::refused;
    *step = "the library has no sai_api_uninitialize";
    if (sai_api_uninitialize == nullptr)
        return relay::Shutdown::refused;
    std::memset(&attr, 0, sizeof(attr));
    attr.id = SAI_SWITCH_ATTR_RESTART_WARM;
    attr.value.booldata = true;
    *status = gKeptSwitchApi->set_switch_attribute(gKeptSwitchId, &attr);
    if (*status != SAI_STATUS_SUCCESS) {
        *step = step_failed("set_switch_attribute(SAI_SWITCH_ATTR_RESTART_WARM, true)", *status);
        return relay::Shutdown::refused;
    }
    // From here on the switch is the library's to let go: whatever fails, the next start is cold.
    *status = gKeptSwitchApi->remove_switch(gKeptSwitchId);
    if (*status != SAI_STATUS_SUCCESS) {
        *step = step_failed("remove_switch", *status);
        return relay::Shutdown::failed;
    }
    gKeptSwitchId = SAI_NULL_OBJECT_ID;
    *status = sai_api_uninitialize();
    if (*status != SAI_STATUS_SUCCESS) {
        *step = step_failed("sai_api_uninitialize", *status);
        return relay::Shutdown::failed;
    }
    *step = "the switch removed with its state written";
    return relay::Shutdown::removed;
}

void boot()
{
    gProfileMap["SAI_INIT_CONFIG_FILE"] = "config.bcm";
    const char *warm_file = std::getenv(relay::kWarmBootFileVariable);
    if (warm_file != nullptr && *warm_file != '\0') {
        const char *type = std::getenv(relay::kBootTypeVariable);
        gWarmBoot = true;
        gWarmStart = type != nullptr && std::strcmp(type, "1") == 0;
        gProfileMap[SAI_KEY_BOOT_TYPE] = gWarmStart ? "1" : "0";
        gProfileMap[SAI_KEY_WARM_BOOT_READ_FILE] = warm_file;
        gProfileMap[SAI_KEY_WARM_BOOT_WRITE_FILE] = warm_file;
    }

    // Nothing acts on this status; it is overwritten below (but for a warm start, which must not go on half done).
    int status = sai_api_initialize(0, &services);
    const int init_status = status;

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
    if (gWarmBoot && rv == SAI_STATUS_SUCCESS && status == SAI_STATUS_SUCCESS) {
        gKeptSwitchId = gSwitchId;
        gKeptSwitchApi = sai_switch_api;
    }
    gWarmStartFailed =
        gWarmStart && (init_status != SAI_STATUS_SUCCESS || rv != SAI_STATUS_SUCCESS || status != SAI_STATUS_SUCCESS);

    // Formatted here and written whole, after whatever the library has printed.
    char line[64];
    int length = std::snprintf(line, sizeof(line), "Result: api query %d, create_switch=%d\n", rv, status);
    write_out(line, static_cast<size_t>(length));
}
