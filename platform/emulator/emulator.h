/* SPDX-License-Identifier: Apache-2.0 */
/* What the parts of the emulated switch library share: its controls, its trace, and what the host has handed over. */
#ifndef SWITCH_CONSOLE_EMULATOR_H
#define SWITCH_CONSOLE_EMULATOR_H

#include <sai.h>
#include <signal.h>

#define EXPORT __attribute__((visibility("default")))

/* Controls, read from the environment once, when the library is loaded, and copied: the host may change its
   environment later. */
extern long reader_threads;
extern int exit_reader;
extern long printer_lines;
extern long create_ms, remove_ms;
/* Whether the library handles SIGINT, as vendor shells do to stop a command, and when it installs the handler. */
enum sigint_handling { SIGINT_AT_START, SIGINT_NONE, SIGINT_LATE };
extern enum sigint_handling sigint_handling;
/* The handler notes an interrupt, and no command stops for it. */
extern int interrupts_ignored;
/* Set by the library's SIGINT handler; a command running stops when it sees it. */
extern volatile sig_atomic_t interrupted; /* how long create_switch takes, as a chip's bring-up does */
extern int quiet;
extern int init_status_set, query_status_set, create_status_set;
extern sai_status_t init_status, query_status, create_status;
enum switch_table_control { TABLE_USABLE, TABLE_NULL, TABLE_WITHOUT_CREATE, TABLE_CREATE_ONLY };
extern enum switch_table_control switch_table_control;

/* The warm restart: what SAI_SWITCH_ATTR_RESTART_TYPE says, and statuses that make its steps fail. */
extern sai_switch_restart_type_t restart_type;
extern int restart_warm_status_set, remove_status_set, warm_start_status_set;
extern sai_status_t restart_warm_status, remove_status, warm_start_status;

/* The data plane, which forwards from its start on; a warm restart keeps it through the warm-boot file. */
struct dataplane {
    int64_t since_ms; /* when it started, UTC */
    uint64_t cold_starts, warm_starts;
};
extern struct dataplane dataplane;
/* The chip's own file of its data plane (SAI_EMULATOR_DATAPLANE), outside the host's state; NULL for none. */
extern char *dataplane_path;
/* The profile asks for a warm start (SAI_BOOT_TYPE 1). */
int warm_boot_asked(void);
void start_dataplane_cold(void);
/* The data plane as the warm-boot file left it; SAI_STATUS_FAILURE, nothing taken, for a file missing, cut short or
   of another layout. */
sai_status_t start_dataplane_warm(void);
void show_dataplane(void);
sai_status_t remove_switch(sai_object_id_t switch_id);
sai_status_t set_switch_attribute(sai_object_id_t switch_id, const sai_attribute_t *attr);
sai_status_t get_switch_attribute(sai_object_id_t switch_id, uint32_t attr_count, sai_attribute_t *attr_list);

/* What the host has handed over. */
extern int initialized;
extern const sai_service_method_table_t *host_services;
#define MAX_PAIRS 64
extern int pair_count;
extern char *pair_keys[MAX_PAIRS];
extern char *pair_values[MAX_PAIRS];
extern int switch_created;
extern sai_object_id_t switch_id_given;
extern int mac_given;
extern sai_mac_t src_mac;
extern sai_switch_state_change_notification_fn switch_state_hook;
extern sai_switch_shutdown_request_notification_fn shutdown_hook;
extern sai_fdb_event_notification_fn fdb_hook;
extern sai_port_state_change_notification_fn port_state_hook;

/* One line of trace per call, flushed at once. */
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Bytes quoted for the trace: printable ASCII as it is, everything else (and quote and backslash) as \xHH; to free. */
char *quoted(const char *bytes);

/* Called first by every thread of the library's own: it leaves the timer signal meant for the host to the host. */
void block_host_signals(void);

/* What a vendor library does at initialise besides reading the profile: devices, timers, threads. */
void start_library_activity(void);

#endif
