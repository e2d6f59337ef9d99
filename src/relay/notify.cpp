// SPDX-License-Identifier: Apache-2.0
// The service manager's notification protocol: one datagram to $NOTIFY_SOCKET, descriptors passed with it; and the
// descriptors it hands back at start.
#include "notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace relay {

namespace {

// Sends state, with fd passed along when it is not -1.
void notify(const std::string &state, int fd)
{
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@'))
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, path, length);
    // A name starting with @ is in the abstract namespace, where the first byte of the path is NUL.
    if (path[0] == '@')
        address.sun_path[0] = '\0';
    int socket_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0)
        return;
    iovec text{const_cast<char *>(state.data()), state.size()};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    message.msg_iov = &text;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    if (sendmsg(socket_fd, &message, MSG_NOSIGNAL) < 0) {
        // Nobody listens: the relay works the same without a service manager.
    }
    close(socket_fd);
}

} // namespace

void notify_service_manager(const char *state)
{
    notify(state, -1);
}

void store_descriptor(const std::string &name, int fd)
{
    notify("FDSTORE=1\nFDNAME=" + name, fd);
}

void remove_stored_descriptor(const std::string &name)
{
    notify("FDSTOREREMOVE=1\nFDNAME=" + name, -1);
}

std::map<std::string, int> stored_descriptors()
{
    std::map<std::string, int> found;
    const char *pid = std::getenv("LISTEN_PID");
    const char *count = std::getenv("LISTEN_FDS");
    const char *names = std::getenv("LISTEN_FDNAMES");
    const bool ours = pid != nullptr && count != nullptr && std::atol(pid) == static_cast<long>(getpid());
    if (ours) {
        std::string all = names != nullptr ? names : "";
        const int n = std::atoi(count);
        size_t at = 0;
        for (int i = 0; i < n; ++i) {
            const size_t colon = all.find(':', at);
            const std::string name = all.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
            at = colon == std::string::npos ? all.size() : colon + 1;
            const int fd = 3 + i;
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            // A name given twice (a store filled by relays before) keeps the first; the rest are closed.
            if (!name.empty() && found.count(name) == 0)
                found[name] = fd;
            else
                close(fd);
        }
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return found;
}

} // namespace relay
