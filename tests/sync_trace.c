// SPDX-License-Identifier: Apache-2.0
// Preloaded into a process, records each file it syncs and each it renames, in order, a line each, to the file
// $SYNC_TRACE: whether a file is synced before it is renamed into place, which nothing but a power cut shows otherwise.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char *line)
{
    const char *path = getenv("SYNC_TRACE");
    if (path == NULL)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (write(fd, line, strlen(line)) < 0) {
        // The trace is lost; the test says so by what it lacks.
    }
    close(fd);
}

static void note_fd(const char *what, int fd)
{
    char link[64], target[4096], line[4200];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    target[n > 0 ? n : 0] = '\0';
    snprintf(line, sizeof(line), "%s %s\n", what, target);
    note(line);
}

int fsync(int fd)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    note_fd("fsync", fd);
    return real(fd);
}

int fdatasync(int fd)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    note_fd("fdatasync", fd);
    return real(fd);
}

int rename(const char *from, const char *to)
{
    static int (*real)(const char *, const char *);
    if (real == NULL)
        real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    char line[8300];
    snprintf(line, sizeof(line), "rename %s %s\n", from, to);
    note(line);
    return real(from, to);
}
