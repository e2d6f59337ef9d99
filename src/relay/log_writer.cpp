// SPDX-License-Identifier: Apache-2.0
// The log written: bytes buffered or, for a long run, written straight to the file; whole lines to a bounded file;
// and, while the file cannot be written, up to a bound kept and the failure said once.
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

namespace relay {

namespace {

constexpr size_t kKeptWhileFailing = 8u << 20;

} // namespace

LogWriter::~LogWriter()
{
    if (fd_ >= 0)
        close(fd_);
}

void LogWriter::restore(std::string unwritten, bool failing, unsigned long long lost)
{
    buffer_ = std::move(unwritten);
    buffer_at_ = 0;
    failing_ = failing;
    lost_ = lost;
}

void LogWriter::append(const char *bytes, size_t size)
{
    if (failing_ && buffer_.size() - buffer_at_ + size > kKeptWhileFailing) {
        lost_ += size;
        return;
    }
    buffer_.append(bytes, size);
}

// Bytes for the log: a long run goes straight to the file once what waits before it is written, so that a long
// command or line is not held once more; the rest, and anything the file does not take, goes to the buffer.
void LogWriter::put(const char *bytes, size_t size)
{
    if (size > (1u << 20) && !failing_ && fd_ >= 0 && !flush()) {
        while (size > 0) {
            ssize_t n = write(fd_, bytes, size);
            if (n > 0) {
                file_size_ += static_cast<uint64_t>(n);
                at_line_start_ = bytes[n - 1] == '\n';
                bytes += n;
                size -= static_cast<size_t>(n);
            } else if (!(n < 0 && errno == EINTR)) {
                break;
            }
        }
    }
    append(bytes, size);
}

bool LogWriter::flush()
{
    while (fd_ >= 0 && buffer_at_ < buffer_.size()) {
        const char *start = buffer_.data() + buffer_at_;
        size_t want = buffer_.size() - buffer_at_;
        // A bounded file takes whole lines up to its share; the next line starts the next file. A line longer than
        // a file's share is written whole, in a file of its own.
        if (bound_ > 0 && regular_ && file_size_ + want > file_max_) {
            const size_t room = file_max_ > file_size_ ? static_cast<size_t>(file_max_ - file_size_) : 0;
            const void *last = memrchr(start, '\n', std::min(room, want));
            if (last != nullptr) {
                want = static_cast<size_t>(static_cast<const char *>(last) - start) + 1;
            } else if (at_line_start_ && file_size_ > 0 && file_size_ >= rotate_again_at_ && rotate()) {
                continue;
            } else if (const void *end = std::memchr(start, '\n', want)) {
                want = static_cast<size_t>(static_cast<const char *>(end) - start) + 1;
            }
        }
        ssize_t n = write(fd_, start, want);
        if (n > 0) {
            buffer_at_ += static_cast<size_t>(n);
            file_size_ += static_cast<uint64_t>(n);
            at_line_start_ = start[n - 1] == '\n';
            if (buffer_at_ < buffer_.size())
                continue;
            buffer_.clear();
            buffer_at_ = 0;
            if (failing_) {
                failing_ = false;
                say("the log " + path_ + " is written again");
                if (lost_ > 0) {
                    unsigned long long lost = lost_;
                    lost_ = 0;
                    said_(std::to_string(lost) + " bytes of the log could not be written and are lost");
                }
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (!failing_) {
                failing_ = true;
                if (metrics_ != nullptr)
                    ++metrics_->log_write_errors;
                say("cannot write the log " + path_ + ": " + std::strerror(n < 0 ? errno : EIO) + "; keeping up to " +
                    std::to_string(kKeptWhileFailing) + " bytes of it until it can be written");
            }
            break;
        }
    }
    if (buffer_at_ > 0 && buffer_at_ == buffer_.size()) {
        buffer_.clear();
        buffer_at_ = 0;
    }
    // A buffer that grew for a long line gives its memory back once written.
    if (buffer_.empty() && buffer_.capacity() > (4u << 20))
        std::string().swap(buffer_);
    return buffer_at_ < buffer_.size();
}

} // namespace relay
