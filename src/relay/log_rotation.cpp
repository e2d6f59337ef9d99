// SPDX-License-Identifier: Apache-2.0
// The log's file opened, renamed beside itself to rotate, and the oldest copies removed within the bound.
#include "log_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log.h"
#include "log_files.h"
#include "protocol/paths.h"

namespace relay {

void LogWriter::open(const std::string &path)
{
    path_ = path;
    // A log the relay makes is its group's to read, whatever the umask it was given.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd >= 0 && fchmod(fd, 0640) != 0) {
        // The umask's mode stays; nothing else depends on it.
    }
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && fd_ < 0)
        die("cannot open the log " + path + ": " + std::strerror(errno));
    if (fd < 0) {
        say("cannot reopen the log " + path + ": " + std::strerror(errno) + "; writing on to the old one");
        return;
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    struct stat st {};
    const bool stated = fstat(fd_, &st) == 0;
    file_size_ = stated ? static_cast<uint64_t>(st.st_size) : 0;
    // Only a file takes space, and only one under the log's own name can be renamed for it: a log that is a device
    // (/dev/null), a pipe, a terminal or a link to elsewhere is never renamed, nor anything removed beside it.
    struct stat named {};
    regular_ = stated && S_ISREG(st.st_mode) && lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
               named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    at_line_start_ = true;
    rotate_again_at_ = 0;
    folder_ = folder_of(path);
    name_ = path.substr(path.rfind('/') + 1);
    if (bound_ > 0 && regular_)
        remove_old();
}

void LogWriter::set_bound(uint64_t max_bytes)
{
    bound_ = max_bytes;
    file_max_ = max_bytes / 8;
}

// The log's file is renamed beside it (unless logrotate has moved it already) and made anew, never over a file
// that is there; then the oldest copies go. False when the file could not be renamed or made: writing goes on in
// the one there is.
bool LogWriter::rotate()
{
    struct stat held {
    }, named{};
    const bool ours = fstat(fd_, &held) == 0 && S_ISREG(held.st_mode) && lstat(path_.c_str(), &named) == 0 &&
                      S_ISREG(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (ours) {
        const long long utc = now_utc_ms();
        int renamed = -1;
        for (int nth = 0; renamed != 0 && nth < 1000; ++nth) {
            const std::string to = folder_ + "/" + rotated_log_name_at(name_, utc, nth);
            renamed = renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
            if (renamed != 0 && errno != EEXIST)
                break;
        }
        if (renamed != 0) {
            if (rotate_again_at_ == 0)
                say("cannot rotate the log " + path_ + ": " + std::strerror(errno) +
                    "; writing on to it beyond its bound");
            rotate_again_at_ = file_size_ + file_max_ / 8 + 1;
            return false;
        }
    }
    const int held_fd = fd_;
    open(path_);
    if (fd_ == held_fd) {
        rotate_again_at_ = file_size_ + file_max_ / 8 + 1;
        return false;
    }
    return true;
}

// Removes the least recently written rotated copies while the copies take more than the bound leaves beside a full
// file; each said in the log.
void LogWriter::remove_old()
{
    DIR *dir = opendir(folder_.c_str());
    if (dir == nullptr)
        return;
    std::vector<LogFile> files;
    while (const dirent *entry = readdir(dir)) {
        if (!rotated_log_name(name_, entry->d_name))
            continue;
        struct stat st {};
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        files.push_back(LogFile{entry->d_name, static_cast<uint64_t>(st.st_size),
                                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec});
    }
    const uint64_t keep = bound_ - file_max_;
    for (const std::string &name : log_files_to_remove(files, keep)) {
        uint64_t size = 0;
        for (const LogFile &file : files)
            if (file.name == name)
                size = file.size;
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0)
            said_("removed the old log " + name + " (" + std::to_string(size) +
                  " bytes), the least recently written, to keep the log within " + std::to_string(bound_) + " bytes");
    }
    closedir(dir);
}

} // namespace relay
