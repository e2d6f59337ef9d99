// SPDX-License-Identifier: Apache-2.0
// The relay's log, the console's output and a line for each command, and the relay's own words on standard error.
#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace relay {

namespace {

constexpr size_t kKeptWhileFailing = 8u << 20;

} // namespace

Log::~Log()
{
    if (fd_ >= 0)
        close(fd_);
}

void Log::append(const char *bytes, size_t size)
{
    if (failing_ && buffer_.size() - buffer_at_ + size > kKeptWhileFailing) {
        lost_ += size;
        return;
    }
    buffer_.append(bytes, size);
}

void say(const std::string &line)
{
    std::string text = "switch-console-relay: " + line + "\n";
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
        // Nowhere else to say it.
    }
}

void die(const std::string &line)
{
    say(line);
    std::exit(1);
}

std::string now_utc()
{
    char text[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

void Log::open(const std::string &path)
{
    path_ = path;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 && fd_ < 0)
        die("cannot open the log " + path + ": " + std::strerror(errno));
    if (fd < 0) {
        say("cannot reopen the log " + path + ": " + std::strerror(errno) + "; writing on to the old one");
        return;
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

void Log::bytes(const char *bytes, size_t size)
{
    if (size == 0)
        return;
    append(bytes, size);
    at_line_start_ = bytes[size - 1] == '\n';
}

// Bytes for the log: a long run goes straight to the file once what waits before it is written, so that a long
// command is not held once more; the rest, and anything the file does not take, goes to the buffer.
void Log::put(const char *bytes, size_t size)
{
    if (size > (1u << 20) && !failing_ && fd_ >= 0 && !flush()) {
        while (size > 0) {
            ssize_t n = write(fd_, bytes, size);
            if (n > 0) {
                bytes += n;
                size -= static_cast<size_t>(n);
            } else if (!(n < 0 && errno == EINTR)) {
                break;
            }
        }
    }
    append(bytes, size);
}

void Log::line(const std::string &text, const std::string &quoted)
{
    if (!at_line_start_)
        append("\n", 1);
    at_line_start_ = true;
    for (const std::string *part : {&text, &quoted}) {
        size_t start = 0;
        for (size_t at = 0; at <= part->size(); ++at) {
            unsigned char c = at < part->size() ? static_cast<unsigned char>((*part)[at]) : 0;
            if (at < part->size() && c >= 0x20 && c != 0x7f)
                continue;
            put(part->data() + start, at - start);
            if (at < part->size()) {
                char escape[5];
                std::snprintf(escape, sizeof(escape), "\\x%02x", c);
                append(escape, 4);
            }
            start = at + 1;
        }
    }
    append("\n", 1);
}

bool Log::flush()
{
    while (fd_ >= 0 && buffer_at_ < buffer_.size()) {
        ssize_t n = write(fd_, buffer_.data() + buffer_at_, buffer_.size() - buffer_at_);
        if (n > 0) {
            buffer_at_ += static_cast<size_t>(n);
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
                    line("relay: " + std::to_string(lost) + " bytes of the log could not be written and are lost");
                }
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (!failing_) {
                failing_ = true;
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
