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
extern long create_ms;
/* Whether the library handles SIGINT, as vendor shells do to stop a command, and when it installs the handler. */
enum sigint_handling { SIGINT_AT_START, SIGINT_NONE, SIGINT_LATE };
extern enum sigint_handling sigint_handling;
/* Set by the library's SIGINT handler; a command running stops when it sees it. */
extern volatile sig_atomic_t interrupted; /* how long create_switch takes, as a chip's bring-up does */
extern int quiet;
extern int init_status_set, query_status_set, create_status_set;
extern sai_status_t init_status, query_status, create_status;
enum switch_table_control { TABLE_USABLE, TABLE_NULL, TABLE_WITHOUT_CREATE };
extern enum switch_table_control switch_table_control;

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
