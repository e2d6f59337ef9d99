/* SPDX-License-Identifier: Apache-2.0 */
/* The emulated library's initialise: the checks of the service method table, and the profile read through it at
   once, from threads of the library's own, and while the process exits. */
#include "emulator.h"

#include <inttypes.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int initialized;
const sai_service_method_table_t *host_services;
int pair_count;
char *pair_keys[MAX_PAIRS];
char *pair_values[MAX_PAIRS];

static const char *config_value;

/* Reads the profile as vendor libraries do: the config file by name, then the whole profile in order. Before its
   first restart the host's cursor is still at the end, where it stands from start-up. */
static void read_profile(void)
{
    const char *config = host_services->profile_get_value(0, "SAI_INIT_CONFIG_FILE");
    char *shown = quoted(config);
    trace("profile_get_value \"SAI_INIT_CONFIG_FILE\" -> %s", shown ? shown : "?");
    free(shown);

    const char *key = NULL;
    const char *value = NULL;
    int rv = host_services->profile_get_next_value(0, &key, &value);
    trace("profile_get_next_value before restart -> %d", rv);
    if (rv != -1 || key != NULL || value != NULL)
        trace("error: the profile cursor was not at the end before the first restart");

    rv = host_services->profile_get_next_value(0, NULL, NULL);
    trace("profile_get_next_value restart -> %d", rv);
    for (;;) {
        key = NULL;
        value = NULL;
        rv = host_services->profile_get_next_value(0, &key, &value);
        if (rv != 0) {
            trace("profile_get_next_value -> %d", rv);
            break;
        }
        char *shown_key = quoted(key);
        char *shown_value = quoted(value);
        trace("profile_get_next_value -> 0 %s=%s", shown_key ? shown_key : "?", shown_value ? shown_value : "?");
        free(shown_key);
        free(shown_value);
        if (key == NULL || value == NULL) {
            trace("error: profile_get_next_value returned 0 without a pair");
            break;
        }
        if (pair_count == MAX_PAIRS) {
            trace("error: profile holds more than %d pairs", MAX_PAIRS);
            break;
        }
        pair_keys[pair_count] = strdup(key);
        pair_values[pair_count] = strdup(value);
        ++pair_count;
    }
}

static int is_pair_read(const char *key, const char *value)
{
    for (int i = 0; i < pair_count; ++i)
        if (strcmp(pair_keys[i], key) == 0 && strcmp(pair_values[i], value) == 0)
            return 1;
    return 0;
}

/* One round of what the library's threads do: look the config file up, then restart and walk. The walks share the
   host's one cursor and interleave, so a walker may meet a pair read at initialise or the end at any step, but
   nothing else. Returns the number of wrong answers. */
static long read_profile_once(sai_switch_profile_id_t profile_id)
{
    long wrong = 0;
    const char *config = host_services->profile_get_value(profile_id, "SAI_INIT_CONFIG_FILE");
    if (config != config_value || (config != NULL && strcmp(config, "config.bcm") != 0))
        ++wrong;
    if (host_services->profile_get_next_value(profile_id, NULL, NULL) != 0)
        ++wrong;
    for (int step = 0; step <= pair_count; ++step) {
        const char *key = NULL;
        const char *value = NULL;
        int rv = host_services->profile_get_next_value(profile_id, &key, &value);
        if (rv == -1 && key == NULL && value == NULL)
            break;
        if (rv != 0 || key == NULL || value == NULL || !is_pair_read(key, value))
            ++wrong;
    }
    return wrong;
}

#define READER_ROUNDS 2000
static void *read_profile_concurrently(void *wrong_count)
{
    block_host_signals();
    long wrong = 0;
    for (int round = 0; round < READER_ROUNDS; ++round)
        wrong += read_profile_once((sai_switch_profile_id_t)round);
    *(long *)wrong_count = wrong;
    return NULL;
}

static void run_profile_readers(void)
{
    pthread_t threads[64];
    long wrong[64];
    long started = 0;
    while (started < reader_threads &&
           pthread_create(&threads[started], NULL, read_profile_concurrently, &wrong[started]) == 0)
        ++started;
    long total_wrong = 0;
    for (long i = 0; i < started; ++i) {
        pthread_join(threads[i], NULL);
        total_wrong += wrong[i];
    }
    trace("profile readers: %ld threads x %d rounds, %ld wrong", started, READER_ROUNDS, total_wrong);
}

/* A thread of the library's that reads the profile every few microseconds until the process is gone, as a vendor's
   housekeeping thread may while the host exits: the profile must stay readable to the very end. */
static void *read_profile_until_exit(void *unused)
{
    (void)unused;
    block_host_signals();
    const struct timespec pause = {0, 20000};
    for (;;) {
        if (read_profile_once(0) != 0) {
            trace("error: the profile read wrong while the process ran or exited");
            return NULL;
        }
        nanosleep(&pause, NULL);
    }
}

/* Runs after the host's exit-time clean-up, before the trace is closed. */
__attribute__((destructor(200))) static void read_profile_at_exit(void)
{
    if (!exit_reader || !initialized)
        return;
    const char *config = host_services->profile_get_value(0, "SAI_INIT_CONFIG_FILE");
    if (config != config_value || config == NULL || strcmp(config, "config.bcm") != 0)
        trace("error: the profile read wrong after the host's exit-time clean-up");
    else
        trace("profile read after the host's exit-time clean-up");
}

EXPORT sai_status_t sai_api_initialize(uint64_t flags, const sai_service_method_table_t *services)
{
    trace("sai_api_initialize flags=%" PRIu64 " services=%s", flags, services ? "set" : "null");
    sai_status_t status = SAI_STATUS_SUCCESS;
    if (initialized) {
        trace("error: sai_api_initialize called a second time");
        status = SAI_STATUS_FAILURE;
    } else if (flags != 0) {
        trace("error: flags must be 0");
        status = SAI_STATUS_FAILURE;
    } else if (services == NULL || services->profile_get_value == NULL || services->profile_get_next_value == NULL) {
        trace("error: service method table is null or incomplete");
        status = SAI_STATUS_FAILURE;
    } else {
        host_services = services;
        initialized = 1;
        read_profile();
        config_value = services->profile_get_value(0, "SAI_INIT_CONFIG_FILE");
        if (reader_threads > 0)
            run_profile_readers();
        pthread_t reader;
        if (exit_reader && pthread_create(&reader, NULL, read_profile_until_exit, NULL) == 0) {
            pthread_detach(reader);
            trace("profile reader running until exit");
        }
        start_library_activity();
    }
    if (init_status_set)
        status = init_status;
    trace("sai_api_initialize -> %d", status);
    return status;
}
