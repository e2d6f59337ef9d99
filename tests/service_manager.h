// SPDX-License-Identifier: Apache-2.0
// Test helpers: a stand-in for the service manager's part in keeping a relay's console across the relay's death: the
// notification socket, the store of descriptors a relay hands it, and what it was told besides.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay_run.h"

struct ServiceManager {
    std::string path;
    int fd = -1;
    std::vector<std::pair<std::string, int>> store; // as $LISTEN_FDNAMES gives them, in order
    std::vector<std::string> told;                  // every other message, as it came

    // As the service manager does, messages are taken as they come, by a thread of its own: a relay that asks for
    // its descriptors to be let go finds them closed a moment later.
    std::mutex lock;
    std::atomic<bool> done{false};
    std::thread taker;

    explicit ServiceManager(const std::string &dir) : path(dir + "/notify")
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = unix_address(path);
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            throw std::runtime_error("cannot bind " + path);
        taker = std::thread([this] {
            while (!done) {
                pollfd readable{fd, POLLIN, 0};
                poll(&readable, 1, 20);
                take();
            }
        });
    }
    ServiceManager(const ServiceManager &) = delete;
    ~ServiceManager()
    {
        done = true;
        taker.join();
        close(fd);
        for (auto &[name, kept] : store)
            close(kept);
    }

    // The descriptors kept now, to hand a relay as it starts.
    std::vector<std::pair<std::string, int>> kept()
    {
        take();
        std::lock_guard<std::mutex> held(lock);
        return store;
    }

    // A copy of the descriptor kept under the name (-1 when there is none), the caller's until it goes: the relay
    // may have the kept one removed, and closed by the taker, at any moment.
    struct Copy {
        int fd;
        explicit Copy(int from) : fd(from) {}
        Copy(const Copy &) = delete;
        ~Copy()
        {
            if (fd >= 0)
                close(fd);
        }
        operator int() const
        {
            return fd;
        }
    };
    Copy kept(const std::string &name)
    {
        take();
        std::lock_guard<std::mutex> held(lock);
        for (const auto &[kept_name, fd] : store)
            if (kept_name == name)
                return Copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        return Copy(-1);
    }

    // As the service manager does once the service has stopped: the descriptors kept are closed and forgotten.
    void forget()
    {
        take();
        std::lock_guard<std::mutex> held(lock);
        for (auto &[name, kept] : store)
            close(kept);
        store.clear();
    }

    std::vector<std::string> environment() const
    {
        return {"NOTIFY_SOCKET=" + path};
    }

    // Takes every message waiting: stored descriptors kept by name, removed ones closed, the rest recorded.
    void take()
    {
        std::lock_guard<std::mutex> held(lock);
        for (;;) {
            char text[4096];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
            iovec io{text, sizeof(text) - 1};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
            if (n < 0)
                return;
            const std::string said(text, static_cast<size_t>(n));
            std::vector<int> passed;
            for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
                if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
                    for (size_t at = 0; at + sizeof(int) <= header->cmsg_len - CMSG_LEN(0); at += sizeof(int)) {
                        int got = -1;
                        std::memcpy(&got, CMSG_DATA(header) + at, sizeof(int));
                        passed.push_back(got);
                    }
            const std::string name =
                said.substr(said.find("FDNAME=") == std::string::npos ? said.size() : said.find("FDNAME=") + 7);
            if (said.rfind("FDSTORE=1", 0) == 0) {
                for (int got : passed)
                    store.emplace_back(name, got);
            } else if (said.rfind("FDSTOREREMOVE=1", 0) == 0) {
                for (auto at = store.begin(); at != store.end();)
                    if (at->first == name) {
                        close(at->second);
                        at = store.erase(at);
                    } else {
                        ++at;
                    }
            } else {
                told.push_back(said);
            }
            for (int got : passed)
                if (said.rfind("FDSTORE=1", 0) != 0)
                    close(got);
        }
    }

    // Waits until the relay has said state (READY=1, say) since the last look, taking everything else.
    bool wait_for(const std::string &state, int timeout_ms = 20000)
    {
        return wait_until(
            [&] {
                take();
                std::lock_guard<std::mutex> held(lock);
                for (auto it = told.begin(); it != told.end(); ++it)
                    if (*it == state) {
                        told.erase(told.begin(), it + 1);
                        return true;
                    }
                return false;
            },
            timeout_ms);
    }

    std::string stored_names()
    {
        take();
        std::lock_guard<std::mutex> held(lock);
        std::string names;
        for (const auto &[name, kept] : store)
            names += name + " ";
        return names;
    }
};
