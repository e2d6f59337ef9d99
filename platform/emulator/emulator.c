/* An emulated switch library for machines without a switch chip: a recording fake of the vendor's libsai.so.1 that
 * checks its boundary as strictly as a vendor library does and carries a small diagnostic shell. */
#include <sai.h>

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Marks the three functions a host looks up by name, so they stay exported in a build that hides
   symbols by default; create_switch is static and is reached through the table that sai_api_query
   hands out. */
#define EXPORT __attribute__((visibility("default")))

/* Controls, read from the environment once, when the library is loaded, and copied: the host may change its
   environment later. */
static const char *trace_path;
static FILE *trace_file;
static const char *device_path;
/* -1 stands for no device open, because 0 is a valid descriptor; shut_down therefore tests for >=
   0. */
static int device_fd = -1;
static long reader_threads;
static int quiet;
/* Flags kept apart from the values, since a status of 0 can be forced too: the value alone could
   not tell "forced to 0" from "not set". */
static int init_status_set, query_status_set, create_status_set;
static sai_status_t init_status, query_status, create_status;
static enum { TABLE_USABLE, TABLE_NULL, TABLE_WITHOUT_CREATE } switch_table_control = TABLE_USABLE;

/* What the host has handed over. */
static int initialized;
/* The host's own table, borrowed and not copied. Calls go through it after the checks in
   sai_api_initialize, so the host must keep it valid. */
static const sai_service_method_table_t *host_services;
#define MAX_PAIRS 64
/* Entries below pair_count are filled in both arrays, and the same index in each makes one pair.
   The strings are the library's own copies, so they do not depend on how long the host keeps its
   buffers. */
static int pair_count;
static char *pair_keys[MAX_PAIRS];
static char *pair_values[MAX_PAIRS];
static int switch_created;
static sai_object_id_t switch_id_given;
static int mac_given;
static sai_mac_t src_mac;
static sai_switch_state_change_notification_fn switch_state_hook;
static sai_switch_shutdown_request_notification_fn shutdown_hook;
static sai_fdb_event_notification_fn fdb_hook;
static sai_port_state_change_notification_fn port_state_hook;

/* Guards trace_path and trace_file once the library is loaded: the hook thread traces while the
   host's threads may be doing the same. */
static pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;

/* One line of trace per call. The file is opened at the first call rather than at load, so that it cannot take
   the number of a standard descriptor the host has not yet opened; it is flushed at once, so the trace is whole
   even if the host dies. */
static void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The lock is held from the check of the path to the flush, so the text and its newline go out
   together and lines from different threads do not mix. */
static void trace(const char *format, ...)
{
    pthread_mutex_lock(&trace_lock);
    if (trace_path == NULL) {
        pthread_mutex_unlock(&trace_lock);
        return;
    }
    if (trace_file == NULL) {
        /* Append mode keeps what an earlier run wrote; "e" sets close-on-exec, so a program the
           host starts does not inherit the descriptor. */
        trace_file = fopen(trace_path, "ae");
        if (trace_file == NULL) {
            fprintf(stderr, "sai emulator: cannot open trace %s: %s\n", trace_path, strerror(errno));
            /* Dropping the path turns tracing off for good, so the message above is printed once
               and not at each call. */
            trace_path = NULL;
            pthread_mutex_unlock(&trace_lock);
            return;
        }
    }
    va_list args;
    va_start(args, format);
    vfprintf(trace_file, format, args);
    va_end(args);
    fputc('\n', trace_file);
    fflush(trace_file);
    pthread_mutex_unlock(&trace_lock);
}

/* Quotes bytes for the trace: printable ASCII as it is, everything else (and quote and backslash) as \xHH. */
static char *quoted(const char *bytes)
{
    /* Even this fixed text is a heap copy, so that callers can free the result in every case. When
       memory runs out the result is NULL, and callers print "?" instead. */
    if (bytes == NULL)
        return strdup("(null)");
    size_t length = strlen(bytes);
    /* The worst case is four characters for each byte, plus two quotes and the terminator. A
       two-byte string of "a" and a newline gets 2 * 4 + 3 = 11 bytes and uses 8: quote, a, \x0a,
       quote, terminator. */
    char *text = malloc(length * 4 + 3);
    if (text == NULL)
        return NULL;
    char *out = text;
    *out++ = '"';
    /* Read as unsigned char, because a plain char may be signed: byte 0xe9 would then reach
       sprintf as a negative int, print as eight hex digits and overrun the four characters
       reckoned per byte. */
    for (const unsigned char *in = (const unsigned char *)bytes; *in != '\0'; ++in) {
        if (*in >= 0x20 && *in < 0x7f && *in != '"' && *in != '\\')
            *out++ = (char)*in;
        else
            out += sprintf(out, "\\x%02x", *in);
    }
    *out++ = '"';
    *out = '\0';
    return text;
}

/* Returns 1 and stores the status only if the whole text is a number that fits 32 bits; otherwise
   returns 0 and leaves *status alone. Base 0 lets the value be written as -2 or as 0x10. */
static int read_status(const char *name, sai_status_t *status)
{
    const char *text = getenv(name);
    if (text == NULL || *text == '\0')
        return 0;
    char *end;
    /* strtol reports overflow through errno and does not clear it on success, so an old error
       would otherwise reject a good value. A tail is caught by end: "5x" stops at the x and is
       ignored with a message. */
    errno = 0;
    long value = strtol(text, &end, 0);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        fprintf(stderr, "sai emulator: %s=%s is not a status; ignored\n", name, text);
        return 0;
    }
    *status = (sai_status_t)value;
    return 1;
}

__attribute__((constructor)) static void read_controls(void)
{
    const char *text = getenv("SAI_EMULATOR_TRACE");
    if (text != NULL && *text != '\0')
        trace_path = strdup(text);
    text = getenv("SAI_EMULATOR_DEVICE");
    if (text != NULL && *text != '\0')
        device_path = strdup(text);
    text = getenv("SAI_EMULATOR_THREADS");
    if (text != NULL && *text != '\0') {
        reader_threads = strtol(text, NULL, 10);
        /* 64 is the size of the arrays in run_profile_readers, so the two must change together. A
           count outside the range is not clamped: "65" starts no threads, just as "0" does. */
        if (reader_threads < 0 || reader_threads > 64)
            reader_threads = 0;
    }
    text = getenv("SAI_EMULATOR_QUIET");
    /* Any non-empty text except exactly "0" switches quiet on, so "no" does as well. */
    quiet = text != NULL && *text != '\0' && strcmp(text, "0") != 0;
    init_status_set = read_status("SAI_EMULATOR_INIT_STATUS", &init_status);
    query_status_set = read_status("SAI_EMULATOR_QUERY_STATUS", &query_status);
    create_status_set = read_status("SAI_EMULATOR_CREATE_STATUS", &create_status);
    /* Any other text, or none, leaves the table usable. */
    text = getenv("SAI_EMULATOR_SWITCH_TABLE");
    if (text != NULL && strcmp(text, "null") == 0)
        switch_table_control = TABLE_NULL;
    else if (text != NULL && strcmp(text, "no-create") == 0)
        switch_table_control = TABLE_WITHOUT_CREATE;
}

static pthread_t hook_thread;
/* Says whether hook_thread holds a thread to join; a pthread_t has no portable value that means
   "none". */
static int hook_thread_started;

__attribute__((destructor)) static void shut_down(void)
{
    /* The join comes first because the hook thread writes a trace line when it ends; with the file
       closed before that, it could write to a closed stream. */
    if (hook_thread_started)
        pthread_join(hook_thread, NULL);
    if (device_fd >= 0)
        close(device_fd);
    if (trace_file != NULL)
        fclose(trace_file);
    trace_file = NULL;
}

/* Reads the profile as vendor libraries do: the config file by name, then the whole profile in order. */
static void read_profile(void)
{
    const char *config = host_services->profile_get_value(0, "SAI_INIT_CONFIG_FILE");
    char *shown = quoted(config);
    trace("profile_get_value \"SAI_INIT_CONFIG_FILE\" -> %s", shown ? shown : "?");
    free(shown);

    /* Two null pointers ask the host to put its cursor back to the start. The answer is traced but
       not acted on here, whereas the reader threads count a non-zero one as wrong. */
    int rv = host_services->profile_get_next_value(0, NULL, NULL);
    trace("profile_get_next_value restart -> %d", rv);
    for (;;) {
        /* Reset on each turn, so that a host that returns 0 without filling them in is noticed
           below and the previous pair is not taken a second time. */
        const char *key = NULL;
        const char *value = NULL;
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
        /* Checked before the strdup calls, which must not be given null. The trace line above can
           already show such a pair, since quoted accepts null. */
        if (key == NULL || value == NULL) {
            trace("error: profile_get_next_value returned 0 without a pair");
            break;
        }
        /* Tested once another pair has arrived, so a profile of exactly 64 pairs ends normally
           with the host's non-zero answer, and the 65th is the one that raises the error. */
        if (pair_count == MAX_PAIRS) {
            trace("error: profile holds more than %d pairs", MAX_PAIRS);
            break;
        }
        pair_keys[pair_count] = strdup(key);
        pair_values[pair_count] = strdup(value);
        ++pair_count;
    }
}

/* Profile readers on threads of the library's own, as vendor SDKs have. The walks share the host's one cursor
   and interleave, so a walker may meet the pair or the end at any step, but nothing else. */
#define READER_ROUNDS 2000
/* The pointer the host returned at initialise, kept as it is: the readers compare addresses and
   not text, so the host must answer each lookup with the same string object. Set before the reader
   threads start. */
static const char *config_value;

/* Key and value must match at the same index, so a key returned with another pair's value counts
   as wrong. No lock is needed, because read_profile has finished filling the arrays before the
   readers start. */
static int is_pair_read(const char *key, const char *value)
{
    for (int i = 0; i < pair_count; ++i)
        if (strcmp(pair_keys[i], key) == 0 && strcmp(pair_values[i], value) == 0)
            return 1;
    return 0;
}

/* Counts in a local variable and stores the sum once, in a slot that belongs to this thread alone,
   so the threads need no lock between them. The round number serves as the profile id, so the host
   is asked with ids 0 to 1999 and has to answer them all alike. */
static void *read_profile_concurrently(void *wrong_count)
{
    long wrong = 0;
    for (int round = 0; round < READER_ROUNDS; ++round) {
        if (host_services->profile_get_value(round, "SAI_INIT_CONFIG_FILE") != config_value)
            ++wrong;
        if (host_services->profile_get_next_value(round, NULL, NULL) != 0)
            ++wrong;
        /* With three pairs this makes at most four calls, enough for the pairs and the end when a
           thread walks alone. The bound is needed because another thread's restart can move the
           shared cursor back; running out of steps without meeting the end is not counted as
           wrong. */
        for (int step = 0; step <= pair_count; ++step) {
            const char *key = NULL;
            const char *value = NULL;
            int rv = host_services->profile_get_next_value(round, &key, &value);
            /* Stricter than read_profile, which stops at any non-zero answer: here the end must be
               exactly -1 with both pointers left null. */
            if (rv == -1 && key == NULL && value == NULL)
                break;
            if (rv != 0 || key == NULL || value == NULL || !is_pair_read(key, value))
                ++wrong;
        }
    }
    *(long *)wrong_count = wrong;
    return NULL;
}

static void run_profile_readers(void)
{
    pthread_t threads[64];
    long wrong[64];
    long started = 0;
    /* Stops at the first thread that cannot be created and goes on with those already running; the
       trace line gives the number really started. Slots of wrong at or above that number are never
       written, so the sum below must not reach them. */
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

/* The checks run before anything is stored, so a refused call leaves initialized at 0 and the host
   may try again. The order in the last branch matters: the pairs and config_value must be in place
   before the readers compare against them, and the readers are joined before this function
   returns. */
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
        if (device_path != NULL) {
            /* Held open for the life of the process, as a vendor library holds its device node. */
            device_fd = open(device_path, O_RDWR | O_CLOEXEC);
            /* A device that cannot be opened is traced but does not make initialise fail. */
            if (device_fd >= 0)
                trace("device %s opened", device_path);
            else
                trace("device %s: %s", device_path, strerror(errno));
        }
    }
    /* Replaces just the returned status, after the work is done. If the checks passed, initialized
       stays 1 even when a failure is reported, so sai_api_query then works and a second initialise
       is traced as an error. */
    if (init_status_set)
        status = init_status;
    trace("sai_api_initialize -> %d", status);
    return status;
}

/* Calls the hooks on the host's own thread from inside create_switch, so a hook must not wait for
   create_switch to return. The records live on the stack, so the host must copy what it wants to
   keep. */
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
        /* A count of 0 goes with a null pointer, so a hook must look at the count before it
           touches the data. The largest count, 3, matches the size of the arrays. */
        if (fdb_hook != NULL)
            fdb_hook(count, count ? fdb : NULL);
        if (port_state_hook != NULL)
            port_state_hook(count, count ? port : NULL);
    }
    trace("hooks fired from a library thread: %d rounds", HOOK_ROUNDS);
    return NULL;
}

/* Stores one attribute and reports whether it was accepted. When an id comes twice the later one
   counts: INIT_SWITCH true followed by false leaves *init_switch at 0, and create_switch then
   refuses. */
static sai_status_t take_attribute(const sai_attribute_t *attr, uint32_t index, int *init_switch)
{
    switch (attr->id) {
    case SAI_SWITCH_ATTR_INIT_SWITCH:
        trace("create_switch attr[%" PRIu32 "] id=%" PRIu32 " booldata=%s", index, attr->id,
              attr->value.booldata ? "true" : "false");
        *init_switch = attr->value.booldata ? 1 : 0;
        return SAI_STATUS_SUCCESS;
    case SAI_SWITCH_ATTR_SRC_MAC_ADDRESS: {
        const uint8_t *m = attr->value.mac;
        trace("create_switch attr[%" PRIu32 "] id=%" PRIu32 " mac=%02x:%02x:%02x:%02x:%02x:%02x", index, attr->id, m[0],
              m[1], m[2], m[3], m[4], m[5]);
        memcpy(src_mac, attr->value.mac, sizeof(src_mac));
        /* A flag of its own, so that an address made of zeros still counts as given. */
        mac_given = 1;
        return SAI_STATUS_SUCCESS;
    }
    case SAI_SWITCH_ATTR_SWITCH_STATE_CHANGE_NOTIFY:
    case SAI_SWITCH_ATTR_SWITCH_SHUTDOWN_REQUEST_NOTIFY:
    case SAI_SWITCH_ATTR_FDB_EVENT_NOTIFY:
    case SAI_SWITCH_ATTR_PORT_STATE_CHANGE_NOTIFY:
        /* Prints whether the pointer is set and not its address, which can differ from run to run.
           A null hook is accepted; it is simply not called and the shell lists it as not given. */
        trace("create_switch attr[%" PRIu32 "] id=%" PRIu32 " ptr=%s", index, attr->id,
              attr->value.ptr ? "set" : "null");
        break;
    default:
        trace("create_switch attr[%" PRIu32 "] id=%" PRIu32, index, attr->id);
        trace("error: unknown switch attribute %" PRIu32, attr->id);
        return SAI_STATUS_FAILURE;
    }
    /* A hook is an untyped pointer in the attribute; it is called through the type the attribute names. */
    void *ptr = attr->value.ptr;
    /* The other ids have returned by now, so the last branch stands for PORT_STATE_CHANGE. A new
       hook id needs a case label above and a branch here, or it would be stored as the port hook. */
    if (attr->id == SAI_SWITCH_ATTR_SWITCH_STATE_CHANGE_NOTIFY)
        switch_state_hook = (sai_switch_state_change_notification_fn)ptr;
    else if (attr->id == SAI_SWITCH_ATTR_SWITCH_SHUTDOWN_REQUEST_NOTIFY)
        shutdown_hook = (sai_switch_shutdown_request_notification_fn)ptr;
    else if (attr->id == SAI_SWITCH_ATTR_FDB_EVENT_NOTIFY)
        fdb_hook = (sai_fdb_event_notification_fn)ptr;
    else
        port_state_hook = (sai_port_state_change_notification_fn)ptr;
    return SAI_STATUS_SUCCESS;
}

static sai_status_t create_switch(sai_object_id_t *switch_id, uint32_t attr_count, const sai_attribute_t *attr_list)
{
    trace("create_switch attr_count=%" PRIu32, attr_count);
    /* A forced status returns before the attributes are looked at: no hook is stored or fired, and
       switch_created stays 0. */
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
        /* Stops at the first attribute that is refused. An empty list gets this far but leaves
           init_switch at 0, so it fails at the next check. */
        for (uint32_t i = 0; i < attr_count && status == SAI_STATUS_SUCCESS; ++i)
            status = take_attribute(&attr_list[i], i, &init_switch);
        if (status == SAI_STATUS_SUCCESS && !init_switch) {
            trace("error: SAI_SWITCH_ATTR_INIT_SWITCH missing or false");
            status = SAI_STATUS_FAILURE;
        }
    }
    if (status == SAI_STATUS_SUCCESS) {
        /* The flag, the id and the caller's *switch_id are set before the hooks fire, because the
           hooks are passed the id and may use it at once. */
        switch_created = 1;
        /* The cast comes before the shift, since shifting a 32-bit int by 48 is undefined. The
           result is 0x21000000000000. */
        switch_id_given = (sai_object_id_t)0x21 << 48;
        *switch_id = switch_id_given;
        fire_hooks();
        /* Started after the direct round of hooks has finished. Since switch_created lets a switch
           be created just once, hook_thread is not overwritten before shut_down joins it. */
        if (reader_threads > 0 && pthread_create(&hook_thread, NULL, fire_hooks_concurrently, NULL) == 0)
            hook_thread_started = 1;
        trace("create_switch -> 0 switch_id=0x%" PRIx64, switch_id_given);
    } else {
        trace("create_switch -> %d", status);
    }
    return status;
}

/* Handed out by a query that fails: a host that calls through it anyway is caught in the trace. */
static sai_status_t create_switch_after_failed_query(sai_object_id_t *switch_id, uint32_t attr_count,
                                                     const sai_attribute_t *attr_list)
{
    (void)switch_id;
    (void)attr_count;
    (void)attr_list;
    trace("error: create_switch called through the table of a failed query");
    return SAI_STATUS_FAILURE;
}

/* Each table fills the first member by position. They are const although the host receives a plain
   void pointer, so it must not write to them. */
static const sai_switch_api_t switch_api = {create_switch};
static const sai_switch_api_t switch_api_without_create = {NULL};
static const sai_switch_api_t switch_api_of_failed_query = {create_switch_after_failed_query};

/* The first three refusals leave *api_method_table untouched. A forced failure does fill it, with
   the table whose function traces an error when called. A forced success changes nothing and falls
   through to the table control, which may return success with a null table or a null function, so
   a host has to check all three. */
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
        *api_method_table = (void *)&switch_api_of_failed_query;
    } else if (switch_table_control == TABLE_NULL) {
        *api_method_table = NULL;
    } else if (switch_table_control == TABLE_WITHOUT_CREATE) {
        *api_method_table = (void *)&switch_api_without_create;
    } else {
        *api_method_table = (void *)&switch_api;
    }
    trace("sai_api_query -> %d", status);
    return status;
}

#ifndef SAI_EMULATOR_NO_SHELL

static void show_help(void)
{
    printf("Commands of the emulated switch library:\n"
           "  help     this list\n"
           "  profile  the profile pairs read at initialise\n"
           "  mac      the source MAC address the switch was given\n"
           "  hooks    the notification hooks the switch holds\n"
           "  switch   the switch id\n"
           "  echo     print the rest of the line\n");
}

/* Prints the copies in the order the host returned them; a key that came twice is listed twice. */
static void show_profile(void)
{
    if (pair_count == 0)
        printf("No profile pairs were read.\n");
    for (int i = 0; i < pair_count; ++i)
        printf("%s=%s\n", pair_keys[i], pair_values[i]);
}

static void show_mac(void)
{
    if (!mac_given) {
        printf("No source MAC address was given.\n");
        return;
    }
    printf("Source MAC address %02x:%02x:%02x:%02x:%02x:%02x\n", src_mac[0], src_mac[1], src_mac[2], src_mac[3],
           src_mac[4], src_mac[5]);
}

static void show_hooks(void)
{
    printf("switch_state_change  %s\n", switch_state_hook ? "held" : "not given");
    printf("shutdown_request     %s\n", shutdown_hook ? "held" : "not given");
    printf("fdb_event            %s\n", fdb_hook ? "held" : "not given");
    printf("port_state_change    %s\n", port_state_hook ? "held" : "not given");
}

static void show_switch(void)
{
    if (switch_created)
        printf("Switch id 0x%" PRIx64 "\n", switch_id_given);
    else
        printf("No switch was created.\n");
}

/* A newline is not among the blanks, so the host must strip it: "help" with a newline would be a
   word of five characters and thus unknown. */
static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

/* Returns 0 for a command that ran or a blank line, and -1 for a null line, a call before
   initialise or an unknown word. Quiet mode returns before the trace, so such calls leave no line
   there. The unit is traced but does not choose anything. */
EXPORT int sh_process_command(int unit, char *cmd)
{
    if (quiet)
        return 0;
    char *shown = quoted(cmd);
    trace("sh_process_command unit=%d %s", unit, shown ? shown : "?");
    free(shown);
    if (cmd == NULL) {
        trace("error: null command");
        return -1;
    }
    if (!initialized) {
        trace("error: sh_process_command before sai_api_initialize");
        return -1;
    }

    /* Words are split on blanks; a carriage return from a DOS script counts as one. */
    const char *word = cmd;
    while (is_blank(*word))
        ++word;
    size_t length = 0;
    while (word[length] != '\0' && !is_blank(word[length]))
        ++length;
    /* For "  echo a  b " the word is "echo" and rest starts at "a": blanks before it are skipped,
       those inside and at the end are printed as they came. */
    const char *rest = word + length;
    while (is_blank(*rest))
        ++rest;

    if (length == 0)
        return 0;
    /* The line is not cut, so the word has no terminator and its length must be compared too:
       "helpme" has length 6 and does not match, while "help me" does and its rest is ignored. */
    if (length == 4 && strncmp(word, "help", 4) == 0)
        show_help();
    else if (length == 7 && strncmp(word, "profile", 7) == 0)
        show_profile();
    else if (length == 3 && strncmp(word, "mac", 3) == 0)
        show_mac();
    else if (length == 5 && strncmp(word, "hooks", 5) == 0)
        show_hooks();
    else if (length == 6 && strncmp(word, "switch", 6) == 0)
        show_switch();
    else if (length == 4 && strncmp(word, "echo", 4) == 0)
        printf("%s\n", rest);
    else {
        /* The precision limits the output to the word, as the rest of the line follows it
           directly; %.* takes an int, hence the cast. */
        printf("Unknown command: %.*s\n", (int)length, word);
        return -1;
    }
    return 0;
}

#endif
