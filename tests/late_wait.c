// SPDX-License-Identifier: Apache-2.0
// Preloaded into a client, makes each of its waits begin a while after it was asked for: a signal sent as the client
// goes to wait then comes before the wait, as it can by chance on a loaded machine.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

static void late(void)
{
    struct timespec pause = {0, 200 * 1000000L};
    nanosleep(&pause, NULL);
}

int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    static int (*real)(struct pollfd *, nfds_t, int);
    if (real == NULL)
        real = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    if (timeout != 0)
        late();
    return real(fds, count, timeout);
}

int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask)
{
    static int (*real)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    if (real == NULL)
        real = (int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *))dlsym(RTLD_NEXT, "ppoll");
    if (timeout == NULL || timeout->tv_sec != 0 || timeout->tv_nsec != 0)
        late();
    return real(fds, count, timeout, mask);
}
