/* SPDX-License-Identifier: Apache-2.0 */
/* The emulated library's diagnostic shell: a few commands that show what the host handed over, two that make the
   host's standard output fail and come back, a subshell that reads its own lines as a vendor's interpreters do, and
   a check that every line keeps a buffer of its own. */
#include "emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void show_help(void)
{
    printf("Commands of the emulated switch library:\n"
           "  help            this list\n"
           "  profile         the profile pairs read at initialise\n"
           "  mac             the source MAC address the switch was given\n"
           "  hooks           the notification hooks the switch holds\n"
           "  switch          the switch id\n"
           "  ps              the status of the ports\n"
           "  dataplane       since when the data plane forwards, and its cold and warm starts\n"
           "  echo            print the rest of the line\n"
           "  sleep MS [TEXT] wait MS milliseconds, then print TEXT\n"
           "  fail-output     make standard output fail (writes end in ENOSPC)\n"
           "  restore-output  give standard output back\n"
           "  later MS TEXT   print TEXT in MS milliseconds, from a library thread\n"
           "  flood MS [N]    print a numbered line every MS milliseconds (0: as fast as it can), N lines or\n"
           "                  without end, until interrupted\n"
           "  getenv NAME     the value of an environment variable, as the library sees it\n"
           "  bsh             a subshell that reads its own lines from standard input until exit\n");
}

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

static void show_ports(void)
{
    printf("port  link  speed\n");
    for (int port = 0; port < 4; ++port)
        printf("xe%d   %-4s  %s\n", port, switch_created && port % 2 == 0 ? "up" : "down",
               switch_created && port % 2 == 0 ? "100G" : "-");
}

static void show_switch(void)
{
    if (switch_created)
        printf("Switch id 0x%" PRIx64 "\n", switch_id_given);
    else
        printf("No switch was created.\n");
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

/* A command that takes its time, as a vendor's long diagnostics do; an interrupt stops it. Returns the shell's
   status. */
static int sleep_then_print(const char *rest)
{
    char *text = NULL;
    long ms = strtol(rest, &text, 10);
    if (ms > 0) {
        struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0) {
            if (interrupted && !interrupts_ignored) {
                printf("sleep: interrupted\n");
                return 1;
            }
        }
    }
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text != '\0')
        printf("%s\n", text);
    return 0;
}

/* Writes all of a buffer to standard output, taken up again where a signal interrupted it: the shell's Ctrl-C handler
   has no SA_RESTART, and stdio would lose what it held. */
static void write_whole(const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = write(STDOUT_FILENO, bytes, size);
        if (n > 0) {
            bytes += n;
            size -= (size_t)n;
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

/* A library left printing, as a debug trace switched on does: numbered lines, one every ms milliseconds or as fast as
   standard output takes them, a given number or without end; an interrupt stops it. Returns the shell's status. */
static int flood(const char *rest)
{
    char *after = NULL;
    const long ms = strtol(rest, &after, 10);
    const long long lines = strtoll(after, NULL, 10);
    static char batch[1 << 16];
    size_t used = 0;
    fflush(stdout);
    long long n = 0;
    for (; lines <= 0 || n < lines; ++n) {
        if (interrupted && !interrupts_ignored)
            break;
        used += (size_t)snprintf(batch + used, sizeof(batch) - used, "flood %lld\n", n);
        if (ms > 0 || used > sizeof(batch) - 64) {
            write_whole(batch, used);
            used = 0;
        }
        if (ms > 0) {
            struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
            while (nanosleep(&pause, &pause) != 0 && !(interrupted && !interrupts_ignored)) {
            }
        }
    }
    write_whole(batch, used);
    if (lines > 0 && n == lines)
        return 0;
    printf("flood: interrupted after %lld lines\n", n);
    return 1;
}

static void show_variable(const char *name)
{
    const char *value = getenv(name);
    if (value != NULL)
        printf("%s=%s\n", name, value);
    else
        printf("%s is not set\n", name);
}

/* A message the library prints later, from a thread of its own, as a vendor SDK prints a link change. */
struct later_message {
    long ms;
    char *text;
};

static void *print_later(void *given)
{
    struct later_message *message = given;
    block_host_signals();
    struct timespec pause = {message->ms / 1000, (message->ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
    printf("%s\n", message->text);
    fflush(stdout);
    free(message->text);
    free(message);
    return NULL;
}

static void print_later_from_a_thread(const char *rest)
{
    char *text = NULL;
    struct later_message *message = malloc(sizeof(*message));
    if (message == NULL)
        return;
    message->ms = strtol(rest, &text, 10);
    while (*text == ' ' || *text == '\t')
        ++text;
    message->text = strdup(text);
    pthread_t thread;
    if (message->text == NULL || pthread_create(&thread, NULL, print_later, message) != 0) {
        free(message->text);
        free(message);
        return;
    }
    pthread_detach(thread);
}

/* An interpreter of the library's own, like a vendor's bsh or cint: it prompts and reads lines from the process's
   standard input itself, through the same stdio stream as the host, until exit or the end of input. */
static void run_subshell(void)
{
    char *line = NULL;
    size_t capacity = 0;
    for (;;) {
        printf("bsh> ");
        fflush(stdout);
        ssize_t length = getline(&line, &capacity, stdin);
        if (length < 0 && interrupted) {
            clearerr(stdin);
            printf("\nbsh: interrupted\n");
            break;
        }
        if (length < 0) {
            clearerr(stdin);
            break;
        }
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        char *shown = quoted(line);
        trace("bsh line %s", shown ? shown : "?");
        free(shown);
        if (strcmp(line, "exit") == 0)
            break;
        printf("bsh: %s\n", line);
    }
    free(line);
    printf("bsh: back to the diagnostic shell\n");
}

/* Standard output on /dev/full until restore-output, as a device that fills and is freed again. */
static int saved_output = -1;

static void fail_output(void)
{
    fflush(stdout);
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        return;
    if (saved_output < 0)
        saved_output = fcntl(1, F_DUPFD_CLOEXEC, 3);
    dup2(full, 1);
    close(full);
    trace("standard output fails");
}

static void restore_output(void)
{
    fflush(stdout);
    if (saved_output < 0)
        return;
    dup2(saved_output, 1);
    close(saved_output);
    saved_output = -1;
    trace("standard output restored");
}

/* A vendor shell may keep the line it was given, and writes into it as it splits it into words: the first line and
   the one before stay as the shell left them, in buffers no later line may reuse. */
static char *first_line, *first_line_kept;
static char *previous_line, *previous_line_kept;

static void check_kept_lines(void)
{
    if (first_line != NULL && strcmp(first_line, first_line_kept) != 0)
        trace("error: the buffer of the first line changed after the shell returned");
    if (previous_line != NULL && strcmp(previous_line, previous_line_kept) != 0)
        trace("error: the buffer of the previous line changed after the shell returned");
}

static void keep_line(char *cmd)
{
    if (first_line == NULL) {
        first_line = cmd;
        first_line_kept = strdup(cmd);
    }
    free(previous_line_kept);
    previous_line = cmd;
    previous_line_kept = strdup(cmd);
    if (first_line_kept == NULL || previous_line_kept == NULL)
        first_line = previous_line = NULL;
}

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

    check_kept_lines();
    /* An interrupt is for the command running when it came: one that came between two commands is forgotten. */
    interrupted = 0;

    /* Words are split on blanks; a carriage return from a DOS script counts as one. The first word is cut off in
       place, as shells do. */
    char *word = cmd;
    while (is_blank(*word))
        ++word;
    size_t length = 0;
    while (word[length] != '\0' && !is_blank(word[length]))
        ++length;
    char *rest = word + length;
    while (is_blank(*rest))
        ++rest;
    if (word[length] != '\0')
        word[length] = '\0';
    keep_line(cmd);

    if (length == 0)
        return 0;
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
    else if (length == 2 && strncmp(word, "ps", 2) == 0)
        show_ports();
    else if (length == 9 && strncmp(word, "dataplane", 9) == 0)
        show_dataplane();
    else if (length == 4 && strncmp(word, "echo", 4) == 0)
        printf("%s\n", rest);
    else if (length == 5 && strncmp(word, "sleep", 5) == 0)
        return sleep_then_print(rest);
    else if (length == 11 && strncmp(word, "fail-output", 11) == 0)
        fail_output();
    else if (length == 14 && strncmp(word, "restore-output", 14) == 0)
        restore_output();
    else if (length == 5 && strncmp(word, "flood", 5) == 0)
        return flood(rest);
    else if (length == 5 && strncmp(word, "later", 5) == 0)
        print_later_from_a_thread(rest);
    else if (length == 6 && strncmp(word, "getenv", 6) == 0)
        show_variable(rest);
    else if (length == 3 && strncmp(word, "bsh", 3) == 0)
        run_subshell();
    else {
        printf("Unknown command: %.*s\n", (int)length, word);
        return -1;
    }
    return 0;
}
