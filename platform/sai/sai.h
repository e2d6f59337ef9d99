/* SPDX-License-Identifier: Apache-2.0 */
/* The project's own declarations of the switch abstraction interface: only what switch-console and the emulated library
 * use, under the interface's own names and values, laid out byte for byte as the published headers lay them out on
 * x86-64, with the attribute numbers of published SAI v1.9 and later, so a console built on them fits vendor libraries
 * built on those releases. */
#ifndef SWITCH_CONSOLE_PLATFORM_SAI_H
#define SWITCH_CONSOLE_PLATFORM_SAI_H

/* Like the published headers, this one leaves C++ linkage to the includer. */

/* What the published headers include, and no more: a source that builds on these builds on those. */
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

typedef int32_t sai_status_t;
typedef uint64_t sai_object_id_t;
typedef uint32_t sai_switch_profile_id_t;
typedef uint32_t sai_attr_id_t;
typedef uint8_t sai_mac_t[6];
typedef void *sai_pointer_t;

#define SAI_STATUS_SUCCESS ((sai_status_t)0)
#define SAI_STATUS_FAILURE ((sai_status_t)-1)
#define SAI_STATUS_NOT_SUPPORTED ((sai_status_t)-2)

#define SAI_NULL_OBJECT_ID ((sai_object_id_t)0)

/* The profile keys of a warm restart: the kind of start, and the files the library reads its state from and writes it
   to. */
#define SAI_KEY_BOOT_TYPE "SAI_BOOT_TYPE"
#define SAI_KEY_WARM_BOOT_READ_FILE "SAI_WARM_BOOT_READ_FILE"
#define SAI_KEY_WARM_BOOT_WRITE_FILE "SAI_WARM_BOOT_WRITE_FILE"

typedef union _sai_attribute_value_t {
    bool booldata;
    uint32_t u32;
    int32_t s32;
    sai_object_id_t oid;
    sai_mac_t mac;
    sai_pointer_t ptr;
    /* Filler: the published union has many more members, the largest 40 bytes with 8-byte alignment, and a vendor
       library walks an attribute array with that element size. */
    uint64_t published_size[5];
} sai_attribute_value_t;

typedef struct _sai_attribute_t {
    sai_attr_id_t id;
    sai_attribute_value_t value;
} sai_attribute_t;

typedef enum _sai_api_t {
    SAI_API_UNSPECIFIED = 0,
    SAI_API_SWITCH = 1,
} sai_api_t;

/* The profile the host serves to the library. */
typedef const char *(*sai_profile_get_value_fn)(sai_switch_profile_id_t profile_id, const char *variable);
typedef int (*sai_profile_get_next_value_fn)(sai_switch_profile_id_t profile_id, const char **variable,
                                             const char **value);

typedef struct _sai_service_method_table_t {
    sai_profile_get_value_fn profile_get_value;
    sai_profile_get_next_value_fn profile_get_next_value;
} sai_service_method_table_t;

typedef enum _sai_switch_attr_t {
    SAI_SWITCH_ATTR_RESTART_WARM = 71,
    SAI_SWITCH_ATTR_RESTART_TYPE = 73,
    SAI_SWITCH_ATTR_SRC_MAC_ADDRESS = 83,
    SAI_SWITCH_ATTR_INIT_SWITCH = 116,
    SAI_SWITCH_ATTR_SWITCH_STATE_CHANGE_NOTIFY = 117,
    SAI_SWITCH_ATTR_SWITCH_SHUTDOWN_REQUEST_NOTIFY = 118,
    SAI_SWITCH_ATTR_SHUTDOWN_REQUEST_NOTIFY = SAI_SWITCH_ATTR_SWITCH_SHUTDOWN_REQUEST_NOTIFY,
    SAI_SWITCH_ATTR_FDB_EVENT_NOTIFY = 119,
    SAI_SWITCH_ATTR_PORT_STATE_CHANGE_NOTIFY = 120,
} sai_switch_attr_t;

/* Which restarts the library supports: SAI_SWITCH_ATTR_RESTART_TYPE, read only. */
typedef enum _sai_switch_restart_type_t {
    SAI_SWITCH_RESTART_TYPE_NONE = 0,
    SAI_SWITCH_RESTART_TYPE_PLANNED = 1,
    SAI_SWITCH_RESTART_TYPE_ANY = 2,
} sai_switch_restart_type_t;

typedef enum _sai_switch_oper_status_t {
    SAI_SWITCH_OPER_STATUS_UNKNOWN,
    SAI_SWITCH_OPER_STATUS_UP,
    SAI_SWITCH_OPER_STATUS_DOWN,
    SAI_SWITCH_OPER_STATUS_FAILED,
} sai_switch_oper_status_t;

/* The notification payloads carry only what the emulated library fills in. */
typedef struct _sai_fdb_event_notification_data_t {
    int32_t event_type;
    sai_mac_t mac_address;
    sai_object_id_t bv_id;
} sai_fdb_event_notification_data_t;

typedef struct _sai_port_oper_status_notification_t {
    sai_object_id_t port_id;
    int32_t port_state;
} sai_port_oper_status_notification_t;

typedef void (*sai_switch_state_change_notification_fn)(sai_object_id_t switch_id,
                                                        sai_switch_oper_status_t switch_oper_status);
typedef void (*sai_switch_shutdown_request_notification_fn)(sai_object_id_t switch_id);
typedef void (*sai_fdb_event_notification_fn)(uint32_t count, sai_fdb_event_notification_data_t *data);
typedef void (*sai_port_state_change_notification_fn)(uint32_t count, sai_port_oper_status_notification_t *data);

typedef sai_status_t (*sai_create_switch_fn)(sai_object_id_t *switch_id, uint32_t attr_count,
                                             const sai_attribute_t *attr_list);

typedef sai_status_t (*sai_remove_switch_fn)(sai_object_id_t switch_id);
typedef sai_status_t (*sai_set_switch_attribute_fn)(sai_object_id_t switch_id, const sai_attribute_t *attr);
typedef sai_status_t (*sai_get_switch_attribute_fn)(sai_object_id_t switch_id, uint32_t attr_count,
                                                    sai_attribute_t *attr_list);

/* Only the first four entries are declared, the ones the host calls; more follow in the published table, so a host
   never takes the size of this one. */
typedef struct _sai_switch_api_t {
    sai_create_switch_fn create_switch;
    sai_remove_switch_fn remove_switch;
    sai_set_switch_attribute_fn set_switch_attribute;
    sai_get_switch_attribute_fn get_switch_attribute;
} sai_switch_api_t;

sai_status_t sai_api_initialize(uint64_t flags, const sai_service_method_table_t *services);
sai_status_t sai_api_query(sai_api_t api, void **api_method_table);
/* The library's last call: the profile and the service table stay valid until it returns. */
sai_status_t sai_api_uninitialize(void);

#endif
