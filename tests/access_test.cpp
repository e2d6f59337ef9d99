// SPDX-License-Identifier: Apache-2.0
// Black-box tests of who reaches switch-console-relay: peers outside its group, a relay of another user, a stale or
// held socket, and one bring-up of the switch at a time.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay_run.h"

namespace {

// Runs the client as uid and gid 65534 (nobody, nogroup) and returns what it printed and its exit status.
ConsoleRun run_cmd_as_nobody(const Relay &relay, const Programs &programs)
{
    ConsoleOptions options;
    options.program = programs.cmd;
    options.args = {"-s", relay.socket, "echo", "from nobody"};
    options.run_as = 65534;
    return run_console(options, 60);
}

TEST_F(RelayFixture, PeersOutsideTheGroupAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a client as another uid";
    group *nogroup = getgrgid(65534);
    if (nogroup == nullptr)
        GTEST_SKIP() << "no group 65534 to admit a client by";
    relay = start_relay();
    std::string why;
    const Programs programs = programs_for(65534, relay.dir, &why);
    if (programs.cmd.empty())
        GTEST_SKIP() << why;
    struct stat st {};
    ASSERT_EQ(stat(relay.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // The socket's mode refuses first: the client says whose the socket is rather than that no relay runs.
    chmod(relay.dir.c_str(), 0755);
    ConsoleRun denied = run_cmd_as_nobody(relay, programs);
    EXPECT_EQ(denied.exit_status, 2);
    EXPECT_EQ(denied.err,
              "switch-console-cmd: permission denied for " + relay.socket +
                  ": it is open to root and group root, and nobody (uid 65534) is not in it: an administrator can "
                  "add you (usermod -aG root "
                  "USER), then log in again\n");
    // The socket file opened to everyone: the relay's own check refuses.
    chmod(relay.socket.c_str(), 0666);
    ConsoleRun refused = run_cmd_as_nobody(relay, programs);
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(refused.err, "switch-console-relay: nobody (uid 65534) is neither root nor in group root: refused\n");
    EXPECT_EQ(refused.out, "");
    stop_relay(relay);

    // With a watch group, both groups that would let the user in are named, by the client and by the relay.
    if (getgrnam("daemon") != nullptr) {
        relay = start_relay({"--watch-group", "daemon"}, {}, relay.dir);
        ConsoleRun outside = run_cmd_as_nobody(relay, programs);
        EXPECT_EQ(outside.err, "switch-console-cmd: permission denied for " + relay.socket +
                                   ": it is open to root and the groups root and daemon, and nobody (uid 65534) is "
                                   "in none of them: an administrator can add you (usermod -aG root USER to run "
                                   "commands; the others may watch or administer, as the relay's options say), "
                                   "then log in again\n");
        chmod(relay.socket.c_str(), 0666);
        outside = run_cmd_as_nobody(relay, programs);
        EXPECT_EQ(outside.err, "switch-console-relay: nobody (uid 65534) is neither root nor in group root (to run "
                               "commands) nor in group daemon (to watch): refused\n");
        stop_relay(relay);
    }

    // In the group named, the same peer is served, and the log names its uid.
    Relay admitting = start_relay({"--group", nogroup->gr_name}, {}, relay.dir);
    relay = admitting;
    ASSERT_EQ(stat(relay.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 65534u);
    ConsoleRun served = run_cmd_as_nobody(relay, programs);
    EXPECT_EQ(served.exit_status, 0);
    EXPECT_EQ(served.out, "from nobody\n");
    EXPECT_NE(read_log(relay.log).find(" uid=65534] echo from nobody\n"), std::string::npos);
    // Root is served whatever the group.
    ConsoleRun root = run_cmd(relay, {"echo", "from root"});
    EXPECT_EQ(root.exit_status, 0);
    EXPECT_EQ(root.out, "from root\n");
}

TEST_F(RelayFixture, RelayRunByAnotherUser)
{
    // As root the relay is run as nobody; otherwise it already runs as a user of its own.
    const bool as_root = geteuid() == 0;
    const int uid = as_root ? 65534 : static_cast<int>(geteuid());
    const int run_as = as_root ? uid : -1;
    if (!as_root && getegid() == 0)
        GTEST_SKIP() << "this user is in group root";
    const std::string dir = make_temp_dir();
    // A build in a private folder (a home folder of mode 0700, say) is out of the other user's reach.
    std::string why;
    const Programs programs = programs_for(run_as, dir, &why);
    if (programs.relay.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(uid), as_root ? 65534 : getegid()), 0);
    // A group the user is not in: a clear error, and nothing left behind.
    Relay refused = start_relay({"--group", "root"}, {}, dir, run_as, programs);
    EXPECT_EQ(refused.ended, relay::kOptionsWrong);
    EXPECT_EQ(read_file(refused.err),
              "switch-console-relay: the socket cannot be given to group root: the relay runs as "
              "uid " +
                  std::to_string(uid) + ", which is not in it\n");
    struct stat st {};
    EXPECT_NE(lstat((dir + "/shell.sock").c_str(), &st), 0);
    // By default its socket is its own and its group's.
    relay = start_relay({}, {}, dir, run_as, programs);
    ASSERT_EQ(relay.ended, -1) << read_file(relay.err);
    ASSERT_EQ(stat(relay.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(run_cmd(relay, {"echo", "served"}).out, "served\n");
    EXPECT_EQ(stop_relay(relay), 0);
}

TEST_F(RelayFixture, StaleSocketIsReplacedAndASecondRelayRefused)
{
    const std::string dir = make_temp_dir();
    // What a relay that crashed leaves: a socket file that nothing listens on.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = unix_address(dir + "/shell.sock");
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        close(fd);
    }
    relay = start_relay({}, {}, dir);
    EXPECT_EQ(run_cmd(relay, {"echo", "served"}).out, "served\n");

    Relay second = start_relay({}, {}, dir);
    EXPECT_EQ(wait_relay(second), 1);
    EXPECT_EQ(read_file(second.err),
              "switch-console-relay: another switch-console-relay is serving " + relay.socket + "\n");
    // The first one still serves.
    EXPECT_EQ(run_cmd(relay, {"echo", "still"}).out, "still\n");

    // Anything but a socket at the path is left alone, and the relay does not start.
    const std::string elsewhere = make_temp_dir();
    {
        std::ofstream(elsewhere + "/shell.sock") << "not a socket\n";
        Relay blocked = start_relay({}, {}, elsewhere);
        EXPECT_EQ(wait_relay(blocked), 1);
        EXPECT_EQ(read_file(blocked.err), "switch-console-relay: " + blocked.socket + " exists and is not a socket\n");
        EXPECT_EQ(read_file(blocked.socket), "not a socket\n");
    }

    // A relay that cannot keep its log does not start.
    Relay unlogged = start_relay({"--log", elsewhere + "/no-such-folder/console.log"}, {}, elsewhere);
    EXPECT_EQ(wait_relay(unlogged), 1);
    EXPECT_NE(read_file(unlogged.err).find("cannot open the log"), std::string::npos);
    remove_tree(elsewhere);
}

TEST_F(RelayFixture, OneBringUpOfTheSwitchAtATime)
{
    const std::string dir = make_temp_dir(), lock = dir + "/console.lock";
    relay = start_relay({}, {"SWITCH_CONSOLE_LOCK=" + lock}, dir);
    ASSERT_EQ(run_cmd(relay, {"echo", "up"}).out, "up\n");
    // Nobody but the console's own user can open the lock, and so nobody else can hold it.
    struct stat lock_st {};
    ASSERT_EQ(stat(lock.c_str(), &lock_st), 0);
    EXPECT_EQ(lock_st.st_mode & 07777, 0600u);
    std::smatch pid;
    const std::string log = read_log(relay.log);
    ASSERT_TRUE(std::regex_search(log, pid, std::regex("start: the console [^ ]+, pid ([0-9]+)"))) << log;
    // A second console, run by hand while the service holds the switch, stops before the library has run any code
    // of its own (its load log stays unwritten) and names the holder.
    const std::string load_log = dir + "/load.log";
    ConsoleRun second = run_console({"", {"SWITCH_CONSOLE_LOCK=" + lock, "SAI_EMULATOR_LOAD_LOG=" + load_log}});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.err, "switch-console: the switch is held by the console with process id " + pid[1].str() + " (" +
                              lock + "); not bringing it up a second time\n");
    EXPECT_EQ(second.out, "");
    struct stat st {};
    EXPECT_NE(stat(load_log.c_str(), &st), 0) << "the library's initialiser ran";
    EXPECT_EQ(stop_relay(relay), 0);
    // Once the holder has gone the switch is free; without the lock's folder there is no lock.
    for (const std::string &path : {lock, dir + "/no-such-folder/console.lock"}) {
        ConsoleRun free = run_console({"", {"SWITCH_CONSOLE_LOCK=" + path, "SAI_EMULATOR_LOAD_LOG=" + load_log}});
        EXPECT_EQ(free.exit_status, 0) << path << ": " << free.err;
        EXPECT_EQ(free.out, console_start() + kPrompt);
    }
    EXPECT_NE(read_file(load_log).find("sai emulator: loaded"), std::string::npos);
    // A lock that is there and cannot be opened (another user's, or here a folder) is no lock to go on without.
    const std::string unopenable = dir + "/unopenable.lock", unloaded = dir + "/unloaded.log";
    ASSERT_EQ(mkdir(unopenable.c_str(), 0700), 0);
    ConsoleRun refused = run_console({"", {"SWITCH_CONSOLE_LOCK=" + unopenable, "SAI_EMULATOR_LOAD_LOG=" + unloaded}});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "switch-console: cannot take the switch's lock " + unopenable +
                               ": Is a directory; another user's console may hold the switch; not bringing it up\n");
    EXPECT_NE(stat(unloaded.c_str(), &st), 0) << "the library's initialiser ran";
    // And as it happens beside the service: an ordinary user's console cannot open root's lock. (Not under qemu,
    // where a console run as another uid does not start at all.)
    if (geteuid() == 0 && std::string(SWITCH_CONSOLE_EMULATOR).empty()) {
        std::string why;
        const Programs programs = programs_for(65534, dir + "/nobody", &why);
        chmod(dir.c_str(), 0755);
        ConsoleOptions options{"", {"SWITCH_CONSOLE_LOCK="}};
        options.program = programs.console;
        options.library_dir = programs.library_dir;
        options.run_as = 65534;
        // Only where uid 65534 can bring a console up at all (its library reachable, say from a private folder).
        const bool runs =
            !programs.console.empty() && run_console(options).out.find("Result: api query 0") != std::string::npos;
        if (runs) {
            options.env = {"SWITCH_CONSOLE_LOCK=" + lock};
            ConsoleRun other = run_console(options);
            EXPECT_EQ(other.exit_status, 1) << other.err;
            EXPECT_EQ(other.err, "switch-console: cannot take the switch's lock " + lock +
                                     ": Permission denied; another user's console may hold the switch; not bringing "
                                     "it up\n");
            EXPECT_EQ(other.out, "");
        }
    }
}

} // namespace
