/* SPDX-License-Identifier: Apache-2.0 */
/* A stand-in for a console built on a SAI header of another layout: it brings the switch up with the console's six
   attributes laid out in entries of the size given as its argument (48, as published, or 16, as a header that
   declares only the union members it uses would lay them out), so a test can see what the library makes of it. */
#include <sai.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static const char *no_profile(sai_switch_profile_id_t profile_id, const char *variable)
{
    (void)profile_id;
    return variable != NULL && strcmp(variable, "SAI_INIT_CONFIG_FILE") == 0 ? "config.bcm" : NULL;
}

static int no_pairs(sai_switch_profile_id_t profile_id, const char **variable, const char **value)
{
    (void)profile_id;
    (void)variable;
    return value == NULL ? 0 : -1;
}

static const sai_service_method_table_t table = {no_profile, no_pairs};

int main(int argc, char **argv)
{
    size_t entry = argc > 1 ? strtoul(argv[1], NULL, 10) : 48;
    if (entry < 16 || entry > 48)
        return 2;
    /* Room for six published entries, zeroed, so that a library reading at 48-byte steps stays inside it. */
    static uint64_t storage[6 * 48 / sizeof(uint64_t)];
    unsigned char *list = (unsigned char *)storage;
    const uint32_t ids[6] = {SAI_SWITCH_ATTR_INIT_SWITCH,
                             SAI_SWITCH_ATTR_SRC_MAC_ADDRESS,
                             SAI_SWITCH_ATTR_SWITCH_STATE_CHANGE_NOTIFY,
                             SAI_SWITCH_ATTR_SWITCH_SHUTDOWN_REQUEST_NOTIFY,
                             SAI_SWITCH_ATTR_FDB_EVENT_NOTIFY,
                             SAI_SWITCH_ATTR_PORT_STATE_CHANGE_NOTIFY};
    const unsigned char mac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    for (size_t i = 0; i < 6; ++i)
        memcpy(list + i * entry, &ids[i], sizeof(ids[i]));
    list[8] = 1;
    memcpy(list + entry + 8, mac, sizeof(mac));
    /* The hooks stay null: the library holds none. */

    sai_api_initialize(0, &table);
    sai_switch_api_t *api = NULL;
    if (sai_api_query(SAI_API_SWITCH, (void **)&api) != SAI_STATUS_SUCCESS || api == NULL)
        return 1;
    sai_object_id_t id = 0;
    return api->create_switch(&id, 6, (const sai_attribute_t *)list) == SAI_STATUS_SUCCESS ? 0 : 1;
}
