// SPDX-License-Identifier: Apache-2.0
// The relay's socket: made and guarded by a lock at start, and each peer checked, as the kernel reports it, before
// it is served.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace relay {

// The group the socket is given: the one named, which for a relay not run by root must be one of its own groups;
// by default root's for root, else the relay's own group. Returns false, with the reason, when it cannot be.
bool socket_group(const std::string &name, bool named, gid_t *group, std::string *why);

// The lock that tells a second relay that path is served, held for the relay's life and carried to the program that
// replaces it. Ends the relay with the reason when another relay holds it.
int lock_socket_path(const std::string &path);

// Binds and listens on path, mode 0660 and group group (the owner changed only by root). Ends the relay with the
// reason when something that is not a socket is there.
int listen_on(const std::string &path, gid_t group);

// Lets the members of the groups reach the socket at path too, by its access list, as its own group does: each
// role's group connects, and the relay decides what it may do. Returns false, with the reason, when the file
// system keeps no access lists.
bool grant_groups(const std::string &path, const std::vector<gid_t> &groups, std::string *why);

// Whether the peer on fd is root or in the group; *uid is set to its uid.
bool peer_allowed(int fd, gid_t group, uid_t *uid);

// Accepts one connection; -1 when none is waiting, or when descriptors ran out (*exhausted is then set).
int accept_one(int listener, bool *exhausted);

} // namespace relay
