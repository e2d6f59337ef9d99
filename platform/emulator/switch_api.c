/* SPDX-License-Identifier: Apache-2.0 */
/* The emulated library's switch API: the query, and create_switch, which reads its attribute list as a library
   compiled against the published headers does, checks every byte of it, and holds and calls the hooks. */
#define _GNU_SOURCE
#include "emulator.h"

#include <dlfcn.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int switch_created;
sai_object_id_t switch_id_given;
int mac_given;
sai_mac_t src_mac;
sai_switch_state_change_notification_fn switch_state_hook;
sai_switch_shutdown_request_notification_fn shutdown_hook;
sai_fdb_event_notification_fn fdb_hook;
sai_port_state_change_notification_fn port_state_hook;

/* The published layout, taken from raw bytes rather than from this library's own header: entry i of the list starts
   at byte 48 * i, its id at the entry's first byte, its value 8 bytes on. A host built with another layout shows
   here as misplaced ids and stray bytes, as it would on a vendor library. */
#define PUBLISHED_ATTRIBUTE_SIZE 48
#define PUBLISHED_VALUE_OFFSET 8
#define PUBLISHED_VALUE_SIZE 40

/* The bytes of an entry that hold nothing must be zero: a host that fills stale stack memory into them hands a
   vendor library values it may read as set. */
static int check_unset_bytes(const unsigned char *entry, uint32_t index, size_t from, size_t to, const char *what)
{
    for (size_t at = from; at < to; ++at)
        if (entry[at] != 0) {
            trace("error: attr[%" PRIu32 "] byte %zu (%s) is 0x%02x, not 0", index, at, what, entry[at]);
            return 0;
        }
    return 1;
}

/* The name of the host's function a hook pointer points at, as a name the host exports or its C++ mangling. */
static int is_host_function(void *ptr, const char *name)
{
    Dl_info info;
    if (dladdr(ptr, &info) == 0 || info.dli_sname == NULL || info.dli_saddr != ptr)
        return 0;
    const char *symbol = info.dli_sname;
    if (strcmp(symbol, name) == 0)
        return 1;
    char mangled[64];
    snprintf(mangled, sizeof(mangled), "_Z%zu%s", strlen(name), name);
    return strncmp(symbol, mangled, strlen(mangled)) == 0;
}

static const char *hook_name(uint32_t id)
{
    switch (id) {
    case SAI_SWITCH_ATTR_SWITCH_STATE_CHANGE_NOTIFY:
        return "on_switch_state_change";
    case SAI_SWITCH_ATTR_SWITCH_SHUTDOWN_REQUEST_NOTIFY:
        return "on_shutdown_request";
    case SAI_SWITCH_ATTR_FDB_EVENT_NOTIFY:
        return "on_fdb_event";
    case SAI_SWITCH_ATTR_PORT_STATE_CHANGE_NOTIFY:
        return "on_port_state_change";
    default:
        return NULL;
    }
}

static sai_status_t take_attribute(const unsigned char *list, uint32_t index, int *init_switch)
{
    const unsigned char *entry = list + (size_t)index * PUBLISHED_ATTRIBUTE_SIZE;
    const unsigned char *value = entry + PUBLISHED_VALUE_OFFSET;
    uint32_t id;
    memcpy(&id, entry, sizeof(id));
    if (!check_unset_bytes(entry, index, sizeof(id), PUBLISHED_VALUE_OFFSET, "padding after the id"))
        return SAI_STATUS_FAILURE;

    const char *hook = hook_name(id);
    if (id == SAI_SWITCH_ATTR_INIT_SWITCH) {
        trace("create_switch attr[%" PRIu32 "] id=%" PRIu32 " booldata=%s", index, id, value[0] ? "true" : "false");
        if (value[0] > 1) {
            trace("error: attr[%" PRIu32 "] booldata is 0x%02x, neither false nor true", index, value[0]);
            return SAI_STATUS_FAILURE;
        }
        if (!check_unset_bytes(entry, index, PUBLISHED_VALUE_OFFSET + 1, PUBLISHED_ATTRIBUTE_SIZE, "past booldata"))
            return SAI_STATUS_FAILURE;
        *init_switch = value[0];
        return SAI_STATUS_SUCCESS;
    }
    if (id == SAI_SWITCH_ATTR_SRC_MAC_ADDRESS) {
        trace("create_switch attr[%" PRIu32 "] id=%" PRIu32 " mac=%02x:%02x:%02x:%02x:%02x:%02x", index, id, value[0],
              value[1], value[2], value[3], value[4], value[5]);
        if (!check_unset_bytes(entry, index, PUBLISHED_VALUE_OFFSET + sizeof(sai_mac_t), PUBLISHED_ATTRIBUTE_SIZE,
                               "past the MAC"))
            return SAI_STATUS_FAILURE;
        memcpy(src_mac, value, sizeof(src_mac));
        mac_given = 1;
        return SAI_STATUS_SUCCESS;
    }
    if (hook == NULL) {
        trace("create_switch attr[%" PRIu32 "] id=%" PRIu32, index, id);
        trace("error: unknown switch attribute %" PRIu32, id);
        return SAI_STATUS_FAILURE;
    }

    void *ptr;
    memcpy(&ptr, value, sizeof(ptr));
    trace("create_switch attr[%" PRIu32 "] id=%" PRIu32 " ptr=%s", index, id, ptr ? "set" : "null");
    if (!check_unset_bytes(entry, index, PUBLISHED_VALUE_OFFSET + sizeof(ptr), PUBLISHED_ATTRIBUTE_SIZE, "past ptr"))
        return SAI_STATUS_FAILURE;
    /* The hook is called through the type its attribute names, so it must be the host's function for that one. */
    if (ptr != NULL && !is_host_function(ptr, hook)) {
        Dl_info info;
        const char *found = dladdr(ptr, &info) != 0 && info.dli_sname != NULL ? info.dli_sname : "an unnamed address";
        trace("error: attr[%" PRIu32 "] id=%" PRIu32 " points at %s, not at %s", index, id, found, hook);
        return SAI_STATUS_FAILURE;
    }
    if (id == SAI_SWITCH_ATTR_SWITCH_STATE_CHANGE_NOTIFY)
        switch_state_hook = (sai_switch_state_change_notification_fn)ptr;
    else if (id == SAI_SWITCH_ATTR_SWITCH_SHUTDOWN_REQUEST_NOTIFY)
        shutdown_hook = (sai_switch_shutdown_request_notification_fn)ptr;
    else if (id == SAI_SWITCH_ATTR_FDB_EVENT_NOTIFY)
        fdb_hook = (sai_fdb_event_notification_fn)ptr;
    else
        port_state_hook = (sai_port_state_change_notification_fn)ptr;
    return SAI_STATUS_SUCCESS;
}

static void fire_hooks(void)
{
    if (switch_state_hook != NULL) {
        trace("hook switch_state_change");
        switch_state_hook(switch_id_given, SAI_SWITCH_OPER_STATUS_UP);
    }
    if (shutdown_hook != NULL) {
        trace("hook shutdown_request");
        shutdown_hook(switch_id_given);
    }
    if (fdb_hook != NULL) {
        sai_fdb_event_notification_data_t fdb;
        memset(&fdb, 0, sizeof(fdb));
        trace("hook fdb_event");
        fdb_hook(1, &fdb);
    }
    if (port_state_hook != NULL) {
        sai_port_oper_status_notification_t port;
        memset(&port, 0, sizeof(port));
        trace("hook port_state_change");
        port_state_hook(1, &port);
    }
}

/* With profile reader threads asked for, the hooks are also fired from a thread of the library's own, with
   counts from 0 to 3, while the host goes on with its console. */
#define HOOK_ROUNDS 1000
static void *fire_hooks_concurrently(void *unused)
{
    (void)unused;
    block_host_signals();
    sai_fdb_event_notification_data_t fdb[3];
    sai_port_oper_status_notification_t port[3];
    memset(fdb, 0, sizeof(fdb));
    memset(port, 0, sizeof(port));
    for (int round = 0; round < HOOK_ROUNDS; ++round) {
        uint32_t count = (uint32_t)(round % 4);
        if (switch_state_hook != NULL)
            switch_state_hook(switch_id_given, (sai_switch_oper_status_t)(round % 4));
        if (shutdown_hook != NULL)
            shutdown_hook(switch_id_given);
        if (fdb_hook != NULL)
            fdb_hook(count, count ? fdb : NULL);
        if (port_state_hook != NULL)
            port_state_hook(count, count ? port : NULL);
    }
    trace("hooks fired from a library thread: %d rounds", HOOK_ROUNDS);
    return NULL;
}

/* A library thread that prints events on the host's standard output, as a vendor SDK prints link changes, while the
   host's console waits for a line. Each event is one printf of a whole line. */
static void *print_events(void *unused)
{
    (void)unused;
    block_host_signals();
    const struct timespec pause = {0, 200000};
    for (long line = 0; line < printer_lines; ++line) {
        printf("sai emulator: link event %ld\n", line);
        fflush(stdout);
        nanosleep(&pause, NULL);
    }
    trace("printer thread: %ld lines", printer_lines);
    return NULL;
}

static pthread_t hook_thread, printer_thread;
static int hook_thread_started, printer_thread_started;

static void start_switch_activity(void)
{
    if (reader_threads > 0 && pthread_create(&hook_thread, NULL, fire_hooks_concurrently, NULL) == 0)
        hook_thread_started = 1;
    if (printer_lines > 0 && pthread_create(&printer_thread, NULL, print_events, NULL) == 0)
        printer_thread_started = 1;
}

__attribute__((destructor(200))) static void join_switch_threads(void)
{
    if (hook_thread_started)
        pthread_join(hook_thread, NULL);
    if (printer_thread_started)
        pthread_join(printer_thread, NULL);
}

static sai_status_t create_switch(sai_object_id_t *switch_id, uint32_t attr_count, const sai_attribute_t *attr_list)
{
    trace("create_switch attr_count=%" PRIu32, attr_count);
    if (create_ms > 0) {
        struct timespec pause = {create_ms / 1000, (create_ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    if (create_status_set) {
        trace("create_switch -> %d", create_status);
        return create_status;
    }
    sai_status_t status = SAI_STATUS_SUCCESS;
    int init_switch = 0;
    if (!initialized) {
        trace("error: create_switch before sai_api_initialize");
        status = SAI_STATUS_FAILURE;
    } else if (switch_created) {
        trace("error: the switch exists already");
        status = SAI_STATUS_FAILURE;
    } else if (switch_id == NULL || (attr_count > 0 && attr_list == NULL)) {
        trace("error: null switch id or attribute list");
        status = SAI_STATUS_FAILURE;
    } else {
        for (uint32_t i = 0; i < attr_count && status == SAI_STATUS_SUCCESS; ++i)
            status = take_attribute((const unsigned char *)attr_list, i, &init_switch);
        if (status == SAI_STATUS_SUCCESS && !init_switch) {
            trace("error: SAI_SWITCH_ATTR_INIT_SWITCH missing or false");
            status = SAI_STATUS_FAILURE;
        }
    }
    /* A warm start keeps the data plane the last process left, or fails whole; a cold one starts it anew. */
    if (status == SAI_STATUS_SUCCESS) {
        if (warm_boot_asked())
            status = start_dataplane_warm();
        else
            start_dataplane_cold();
    }
    if (status == SAI_STATUS_SUCCESS) {
        switch_created = 1;
        switch_id_given = (sai_object_id_t)0x21 << 48;
        *switch_id = switch_id_given;
        fire_hooks();
        start_switch_activity();
        trace("create_switch -> 0 switch_id=0x%" PRIx64, switch_id_given);
    } else {
        trace("create_switch -> %d", status);
    }
    return status;
}

/* Handed out by a query that fails, as long as a vendor's switch table: a host that calls any entry of it is caught
   in the trace. */
#define FAILED_QUERY_ENTRY(n)                                                                                          \
    static sai_status_t failed_query_entry_##n(void)                                                                   \
    {                                                                                                                  \
        trace("error: entry " #n " of the table of a failed query called");                                            \
        return SAI_STATUS_FAILURE;                                                                                     \
    }
FAILED_QUERY_ENTRY(0)
FAILED_QUERY_ENTRY(1)
FAILED_QUERY_ENTRY(2)
FAILED_QUERY_ENTRY(3)
FAILED_QUERY_ENTRY(4)
FAILED_QUERY_ENTRY(5)
FAILED_QUERY_ENTRY(6)
FAILED_QUERY_ENTRY(7)
static sai_status_t (*const table_of_failed_query[])(void) = {
    failed_query_entry_0, failed_query_entry_1, failed_query_entry_2, failed_query_entry_3,
    failed_query_entry_4, failed_query_entry_5, failed_query_entry_6, failed_query_entry_7,
};

static const sai_switch_api_t switch_api = {create_switch, remove_switch, set_switch_attribute, get_switch_attribute};
static const sai_switch_api_t switch_api_without_create = {NULL, NULL, NULL, NULL};
static const sai_switch_api_t switch_api_create_only = {create_switch, NULL, NULL, NULL};

EXPORT sai_status_t sai_api_query(sai_api_t api, void **api_method_table)
{
    trace("sai_api_query api=%d table=%s", (int)api, api_method_table ? "set" : "null");
    sai_status_t status = SAI_STATUS_SUCCESS;
    if (!initialized) {
        trace("error: sai_api_query before sai_api_initialize");
        status = SAI_STATUS_FAILURE;
    } else if (api_method_table == NULL) {
        trace("error: null method table pointer");
        status = SAI_STATUS_FAILURE;
    } else if (api != SAI_API_SWITCH) {
        status = SAI_STATUS_NOT_SUPPORTED;
    } else if (query_status_set && query_status != SAI_STATUS_SUCCESS) {
        status = query_status;
        *api_method_table = (void *)table_of_failed_query;
    } else if (switch_table_control == TABLE_NULL) {
        *api_method_table = NULL;
    } else if (switch_table_control == TABLE_WITHOUT_CREATE) {
        *api_method_table = (void *)&switch_api_without_create;
    } else if (switch_table_control == TABLE_CREATE_ONLY) {
        *api_method_table = (void *)&switch_api_create_only;
    } else {
        *api_method_table = (void *)&switch_api;
    }
    trace("sai_api_query -> %d", status);
    return status;
}
