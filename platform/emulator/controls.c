/* SPDX-License-Identifier: Apache-2.0 */
/* The emulated library's controls and trace, and what it does as a vendor library does beside its API: files it opens
   while it is being loaded, the device it holds, and a timer signal that interrupts the host's system calls. */
#define _GNU_SOURCE /* vasprintf */
#include "emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

long reader_threads;
int exit_reader;
long printer_lines;
long create_ms, remove_ms;
enum sigint_handling sigint_handling = SIGINT_AT_START;
int interrupts_ignored;
static long sigint_late_ms;
int quiet;
int init_status_set, query_status_set, create_status_set;
sai_status_t init_status, query_status, create_status;
enum switch_table_control switch_table_control = TABLE_USABLE;
sai_switch_restart_type_t restart_type = SAI_SWITCH_RESTART_TYPE_PLANNED;
int restart_warm_status_set, remove_status_set, warm_start_status_set;
sai_status_t restart_warm_status, remove_status, warm_start_status;

static char *trace_path;
static int trace_fd = -1;
static const char *device_path;
static int device_fd = -1;
static long timer_us;
static const char *load_file_path, *load_log_path;
static int load_file_fd = -1, load_log_fd = -1;

static pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;

/* The trace file is opened at the first call rather than at load, so that even a host that leaves its standard
   descriptors to be filled later cannot have it take their numbers. Each line is formatted whole and written with
   write(2), taken up again where a signal (the library's own timer among them) interrupted it, so that no line is
   lost or cut. */
void trace(const char *format, ...)
{
    pthread_mutex_lock(&trace_lock);
    if (trace_path == NULL) {
        pthread_mutex_unlock(&trace_lock);
        return;
    }
    if (trace_fd < 0) {
        trace_fd = open(trace_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (trace_fd < 0) {
            fprintf(stderr, "sai emulator: cannot open trace %s: %s\n", trace_path, strerror(errno));
            free(trace_path);
            trace_path = NULL;
            pthread_mutex_unlock(&trace_lock);
            return;
        }
    }
    va_list args;
    va_start(args, format);
    char *line = NULL;
    int length = vasprintf(&line, format, args);
    va_end(args);
    if (length < 0) {
        fprintf(stderr, "sai emulator: no memory for a trace line\n");
        pthread_mutex_unlock(&trace_lock);
        return;
    }
    line[length] = '\n';
    size_t at = 0, size = (size_t)length + 1;
    while (at < size) {
        ssize_t n = write(trace_fd, line + at, size - at);
        if (n > 0)
            at += (size_t)n;
        else if (n < 0 && errno == EINTR)
            continue;
        else {
            fprintf(stderr, "sai emulator: cannot write its trace: %s\n", strerror(errno));
            break;
        }
    }
    free(line);
    pthread_mutex_unlock(&trace_lock);
}

char *quoted(const char *bytes)
{
    if (bytes == NULL)
        return strdup("(null)");
    size_t length = strlen(bytes);
    char *text = malloc(length * 4 + 3);
    if (text == NULL)
        return NULL;
    char *out = text;
    *out++ = '"';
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

static int read_status(const char *name, sai_status_t *status)
{
    const char *text = getenv(name);
    if (text == NULL || *text == '\0')
        return 0;
    char *end;
    errno = 0;
    long value = strtol(text, &end, 0);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        fprintf(stderr, "sai emulator: %s=%s is not a status; ignored\n", name, text);
        return 0;
    }
    *status = (sai_status_t)value;
    return 1;
}

static char *read_text(const char *name)
{
    const char *text = getenv(name);
    return text != NULL && *text != '\0' ? strdup(text) : NULL;
}

static long read_count(const char *name, long most)
{
    const char *text = getenv(name);
    if (text == NULL || *text == '\0')
        return 0;
    long value = strtol(text, NULL, 10);
    return value < 0 || value > most ? 0 : value;
}

static void write_log(const char *line)
{
    if (load_log_fd >= 0 && write(load_log_fd, line, strlen(line)) < 0)
        fprintf(stderr, "sai emulator: cannot write its log: %s\n", strerror(errno));
}

/* Runs while the library is being loaded, before the host's main, as a vendor library's constructors do. */
__attribute__((constructor(101))) static void read_controls(void)
{
    trace_path = read_text("SAI_EMULATOR_TRACE");
    device_path = read_text("SAI_EMULATOR_DEVICE");
    reader_threads = read_count("SAI_EMULATOR_THREADS", 64);
    timer_us = read_count("SAI_EMULATOR_TIMER_US", 1000000);
    printer_lines = read_count("SAI_EMULATOR_PRINTER", 1000000);
    create_ms = read_count("SAI_EMULATOR_CREATE_MS", 600000);
    remove_ms = read_count("SAI_EMULATOR_REMOVE_MS", 600000);
    exit_reader = read_count("SAI_EMULATOR_EXIT_READER", 1) != 0;
    const char *text = getenv("SAI_EMULATOR_QUIET");
    quiet = text != NULL && *text != '\0' && strcmp(text, "0") != 0;
    /* none: no handler, as a library without one; late:MS: a thread of the library's installs it MS ms after
       initialise; by default (and with ignored) it is installed at initialise. */
    text = getenv("SAI_EMULATOR_SIGINT");
    /* ignored: the handler is there, but no command stops for it, as a library whose commands do not look. */
    interrupts_ignored = text != NULL && strcmp(text, "ignored") == 0;
    if (text != NULL && strcmp(text, "none") == 0) {
        sigint_handling = SIGINT_NONE;
    } else if (text != NULL && strncmp(text, "late:", 5) == 0) {
        sigint_handling = SIGINT_LATE;
        sigint_late_ms = strtol(text + 5, NULL, 10);
    }
    init_status_set = read_status("SAI_EMULATOR_INIT_STATUS", &init_status);
    query_status_set = read_status("SAI_EMULATOR_QUERY_STATUS", &query_status);
    create_status_set = read_status("SAI_EMULATOR_CREATE_STATUS", &create_status);
    text = getenv("SAI_EMULATOR_SWITCH_TABLE");
    if (text != NULL && strcmp(text, "null") == 0)
        switch_table_control = TABLE_NULL;
    else if (text != NULL && strcmp(text, "no-create") == 0)
        switch_table_control = TABLE_WITHOUT_CREATE;
    else if (text != NULL && strcmp(text, "create-only") == 0)
        switch_table_control = TABLE_CREATE_ONLY;
    /* The restart the library says it supports (planned by default), and the steps of one that fail. */
    text = getenv("SAI_EMULATOR_RESTART_TYPE");
    if (text != NULL && strcmp(text, "none") == 0)
        restart_type = SAI_SWITCH_RESTART_TYPE_NONE;
    else if (text != NULL && strcmp(text, "any") == 0)
        restart_type = SAI_SWITCH_RESTART_TYPE_ANY;
    restart_warm_status_set = read_status("SAI_EMULATOR_RESTART_WARM_STATUS", &restart_warm_status);
    remove_status_set = read_status("SAI_EMULATOR_REMOVE_STATUS", &remove_status);
    warm_start_status_set = read_status("SAI_EMULATOR_WARM_START_STATUS", &warm_start_status);
    dataplane_path = read_text("SAI_EMULATOR_DATAPLANE");

    /* A configuration file read and a log written from the moment the library is loaded. */
    load_file_path = read_text("SAI_EMULATOR_LOAD_FILE");
    if (load_file_path != NULL)
        load_file_fd = open(load_file_path, O_RDONLY | O_CLOEXEC);
    load_log_path = read_text("SAI_EMULATOR_LOAD_LOG");
    if (load_log_path != NULL)
        load_log_fd = open(load_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    write_log("sai emulator: loaded\n");
}

/* A file of the library's own on a standard descriptor means the host's input or output is mixed with it. */
static void check_own_descriptor(const char *what, const char *path, int fd)
{
    if (path == NULL)
        return;
    if (fd < 0)
        trace("%s %s: not opened", what, path);
    else if (fd <= 2)
        trace("error: %s %s took standard descriptor %d", what, path, fd);
    else
        trace("%s %s opened", what, path);
}

static volatile sig_atomic_t timer_signals;

static void count_timer_signal(int signal_number)
{
    (void)signal_number;
    ++timer_signals;
}

void block_host_signals(void)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGALRM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, NULL);
}

volatile sig_atomic_t interrupted;

static void note_interrupt(int signal_number)
{
    (void)signal_number;
    interrupted = 1;
}

/* Ctrl-C at a vendor's prompt: the command running stops. Without SA_RESTART, so that a wait for input (a subshell's)
   ends too. */
static void handle_interrupts(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
}

static void *handle_interrupts_later(void *given)
{
    (void)given;
    block_host_signals();
    struct timespec pause = {sigint_late_ms / 1000, (sigint_late_ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
    handle_interrupts();
    return NULL;
}

void start_library_activity(void)
{
    check_own_descriptor("load file", load_file_path, load_file_fd);
    check_own_descriptor("load log", load_log_path, load_log_fd);
    write_log("sai emulator: initialised\n");
    if (device_path != NULL) {
        /* Held open for the life of the process, as a vendor library holds its device node. */
        device_fd = open(device_path, O_RDWR | O_CLOEXEC);
        check_own_descriptor("device", device_path, device_fd);
    }
    if (sigint_handling == SIGINT_AT_START) {
        handle_interrupts();
    } else if (sigint_handling == SIGINT_LATE) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, handle_interrupts_later, NULL) == 0)
            pthread_detach(thread);
    }
    if (timer_us > 0) {
        /* No SA_RESTART, as with many a vendor's timer: a blocking read or write of the host's fails with EINTR. */
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = count_timer_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, NULL);
        struct itimerval every = {{0, timer_us}, {0, timer_us}};
        setitimer(ITIMER_REAL, &every, NULL);
        trace("timer every %ld us without SA_RESTART", timer_us);
    }
}

__attribute__((destructor(101))) static void close_files(void)
{
    if (timer_us > 0) {
        struct itimerval off;
        memset(&off, 0, sizeof(off));
        setitimer(ITIMER_REAL, &off, NULL);
        trace("timer signals: %s", timer_signals > 0 ? "some" : "none");
    }
    if (device_fd >= 0)
        close(device_fd);
    if (load_file_fd >= 0)
        close(load_file_fd);
    if (load_log_fd >= 0)
        close(load_log_fd);
    pthread_mutex_lock(&trace_lock);
    if (trace_fd >= 0)
        close(trace_fd);
    trace_fd = -1;
    free(trace_path);
    trace_path = NULL;
    pthread_mutex_unlock(&trace_lock);
}
