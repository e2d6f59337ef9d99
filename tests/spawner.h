// Starts the tests' programs from a single-threaded process of the test's own, so that a test whose threads start
// clients all the time never forks itself while they run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Why: under qemu-user a child forked by a multithreaded program now and then never gets to run its program, waiting
// for ever on a lock of qemu's own that another thread held as the process forked. A process forked before main,
// while the test has one thread, forks every program in its stead.

// What a program is started with. Each stream is a descriptor of the caller's, put in its place in the program
// (0, 1, 2), or -1 to leave that stream closed; the passed ones follow from 3 on, as a service manager passes them.
struct Launch {
    std::vector<std::string> argv, envp;
    int streams[3] = {-1, -1, -1};
    std::vector<int> passed;
    bool listen_pid = false;     // LISTEN_PID= in envp set to the program's own pid, as a service manager sets it
    bool search_path = false;    // argv[0] looked up in the PATH of envp, as execvpe does
    bool ignore_sigpipe = false; // SIGPIPE ignored, rather than at its default
    long address_space_kib = 0;  // RLIMIT_AS, when above 0
    int run_as = -1;             // uid (and the same gid, no supplementary groups), when not -1
};

// A started program: its pid, and the descriptor its end is told on. As with a child of the test's own, its pid
// stays its own until it is waited for (an ended program is left a zombie until then), so kill() may be used.
struct Spawned {
    pid_t pid = -1;
    int ended = -1;
};

// Starts the program; the caller's descriptors stay its own. pid -1 when it cannot be started.
Spawned spawn(const Launch &launch);

// Waits at most timeout_ms (-1: for ever) for the program to end. True with *status the wait status it ended with,
// the program waited for (its pid is free from then on); false when it still runs.
bool wait_spawned(Spawned &spawned, int timeout_ms, int *status);
