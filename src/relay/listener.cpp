// SPDX-License-Identifier: Apache-2.0
// The relay's socket, and the check of each peer before it is served.
#include "listener.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "log.h"

namespace relay {

// Connections waiting to be accepted, at most: a short queue, so that under a flood of connections the flooders wait
// in connect (or are told to try again) rather than every honest client waiting behind thousands of theirs. A
// client that connects blocking, as the relay's own does, waits for room.
constexpr int kListenBacklog = 128;

bool socket_group(const std::string &name, bool named, gid_t *group_id, std::string *why)
{
    if (!named) {
        *group_id = geteuid() == 0 ? 0 : getegid();
        return true;
    }
    group *found = getgrnam(name.c_str());
    if (found == nullptr) {
        *why = "no group named " + name;
        return false;
    }
    *group_id = found->gr_gid;
    if (geteuid() == 0 || found->gr_gid == getegid())
        return true;
    int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(std::max(count, 0)));
    count = getgroups(count, groups.data());
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    if (std::find(groups.begin(), groups.end(), found->gr_gid) != groups.end())
        return true;
    *why = "the socket cannot be given to group " + name + ": the relay runs as uid " + std::to_string(geteuid()) +
           ", which is not in it";
    return false;
}

int lock_socket_path(const std::string &path)
{
    const std::string lock_path = path + ".lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        die("cannot open " + lock_path + ": " + std::strerror(errno));
    if (flock(lock, LOCK_EX | LOCK_NB) != 0)
        die("another switch-console-relay is serving " + path);
    return lock;
}

int listen_on(const std::string &path, gid_t group)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        die("the socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // A socket file left by a relay that died is replaced; anything else at the path is not touched.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            die(path + " exists and is not a socket");
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die(std::string("socket: ") + std::strerror(errno));
    mode_t old = umask(0117);
    int bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    umask(old);
    if (bound != 0)
        die("cannot bind " + path + ": " + std::strerror(errno));
    uid_t owner = geteuid() == 0 ? 0 : static_cast<uid_t>(-1);
    if (chown(path.c_str(), owner, group) != 0 || chmod(path.c_str(), 0660) != 0) {
        int error = errno;
        unlink(path.c_str());
        die("cannot give " + path + " to group " + std::to_string(group) + ": " + std::strerror(error));
    }
    if (listen(fd, kListenBacklog) != 0)
        die(std::string("listen: ") + std::strerror(errno));
    return fd;
}

bool grant_groups(const std::string &path, const std::vector<gid_t> &groups, std::string *why)
{
    // The POSIX access list as the kernel keeps it in the extended attribute: a version word, then entries of tag,
    // permissions and id, in the order of their tags and ids.
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    constexpr uint16_t kUserObj = 0x01, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20, kReadWrite = 6;
    std::vector<gid_t> sorted = groups;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<Entry> entries = {{kUserObj, kReadWrite, ~0u}, {kGroupObj, kReadWrite, ~0u}};
    for (gid_t gid : sorted)
        entries.push_back({kGroup, kReadWrite, static_cast<uint32_t>(gid)});
    entries.push_back({kMask, kReadWrite, ~0u});
    entries.push_back({kOther, 0, ~0u});
    std::string acl;
    auto put = [&acl](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            acl += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const Entry &entry : entries) {
        put(entry.tag, 2);
        put(entry.perm, 2);
        put(entry.id, 4);
    }
    if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0)
        return true;
    *why = "cannot let the watch and admin groups reach " + path + ": " + std::strerror(errno) +
           " (the file system keeps no access lists)";
    return false;
}

namespace {

// The peer's supplementary groups as the kernel saw them at connect; where the kernel cannot say, those of its
// user in the group database.
std::vector<gid_t> peer_groups(int fd, const ucred &cred)
{
    std::vector<gid_t> groups(64);
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    int rv = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
    if (rv != 0 && errno == ERANGE) {
        groups.resize(size / sizeof(gid_t));
        rv = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
    }
    if (rv == 0) {
        groups.resize(size / sizeof(gid_t));
        return groups;
    }
    groups.clear();
    passwd *user = getpwuid(cred.uid);
    if (user == nullptr)
        return groups;
    int count = 64;
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user->pw_name, cred.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(user->pw_name, cred.gid, groups.data(), &count) < 0)
            count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    return groups;
}

} // namespace

bool peer_allowed(int fd, gid_t group, uid_t *uid)
{
    ucred cred{};
    socklen_t size = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return false;
    *uid = cred.uid;
    if (cred.uid == 0 || cred.gid == group)
        return true;
    const std::vector<gid_t> groups = peer_groups(fd, cred);
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

int accept_one(int listener, bool *exhausted)
{
    *exhausted = false;
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        *exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return -1;
    }
}

} // namespace relay
