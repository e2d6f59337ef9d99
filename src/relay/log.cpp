// SPDX-License-Identifier: Apache-2.0
// The relay's log, the console's output and a line for each command, and the relay's own words on standard error.
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// Whether standard error is the journal's stream, which names the program on each line itself.
bool to_journal()
{
    static const bool journal = [] {
        const char *stream = std::getenv("JOURNAL_STREAM");
        struct stat st {};
        unsigned long long device = 0, inode = 0;
        return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
               fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
    }();
    return journal;
}

} // namespace

void say(const std::string &line)
{
    std::string text = (to_journal() ? "" : "switch-console-relay: ") + line + "\n";
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
        // Nowhere else to say it.
    }
}

void die(const std::string &line, int status)
{
    say(line);
    std::exit(status);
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

long long now_utc_ms()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void Log::open(const std::string &path)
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
}

namespace {

// A piece of a line of output written as part, so that one with no newline costs no more than this.
constexpr size_t kLongestPart = 64u << 10;

} // namespace

// Escaped bytes for the log, a piece at a time; a long run is written out as it goes, so that a long command or line
// is not held once more.
// Bytes for the log: a long run goes straight to the file once what waits before it is written, so that a long
// command or line is not held once more; the rest, and anything the file does not take, goes to the buffer.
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

namespace {

// For each byte: 0 when it goes into the log as it is, 1 when it is escaped, 2 when it is escaped inside quotes only
// (a mask: a byte is escaped when its kind shares a bit with what the place escapes).
struct EscapeTable {
    unsigned char kind[256];
    constexpr EscapeTable() : kind()
    {
        for (int c = 0; c < 256; ++c)
            kind[c] = c < 0x20 || c == 0x7f || c == '\\' ? 1 : c == '"' ? 2 : 0;
    }
};
constexpr EscapeTable kEscape;

} // namespace

void Log::append_escaped(const char *bytes, size_t size, bool quoted)
{
    const unsigned char escapes = quoted ? 3 : 1;
    size_t run = 0; // bytes from here on that need no escape
    for (size_t at = 0; at < size; ++at) {
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        if ((kEscape.kind[c] & escapes) == 0)
            continue;
        put(bytes + run, at - run);
        if (c == '\\') {
            append("\\\\", 2);
        } else {
            static const char kHex[] = "0123456789abcdef";
            const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            append(escape, 4);
        }
        run = at + 1;
        if (buffer_.size() - buffer_at_ > (1u << 20) && !failing_)
            flush();
    }
    put(bytes + run, size - run);
    if (buffer_.size() - buffer_at_ > (1u << 20) && !failing_)
        flush();
}

void Log::set_time(const timespec &now)
{
    timed_ = true;
    time_ = now;
}

void Log::start_line(const char *kind)
{
    // The time is formatted anew only when its second changes; its milliseconds each time.
    timespec now = time_;
    if (!timed_)
        clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != stamp_second_) {
        std::tm tm{};
        gmtime_r(&now.tv_sec, &tm);
        char text[32];
        std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S.", &tm);
        stamp_ = text;
        stamp_second_ = now.tv_sec;
    }
    // The line's start made whole first: the log takes four lines a command, and one append costs less than five.
    const long ms = now.tv_nsec / 1000000;
    // The stamp is always 20 bytes ("YYYY-MM-DDTHH:MM:SS."); a kind too long for the rest goes on its own.
    char start[64];
    char *at = std::copy(stamp_.begin(), stamp_.end(), start);
    *at++ = static_cast<char>('0' + ms / 100);
    *at++ = static_cast<char>('0' + ms / 10 % 10);
    *at++ = static_cast<char>('0' + ms % 10);
    *at++ = 'Z';
    *at++ = ' ';
    const size_t kind_size = std::strlen(kind);
    if (kind_size < static_cast<size_t>(start + sizeof(start) - at)) {
        at = std::copy(kind, kind + kind_size, at);
        *at++ = ' ';
        append(start, static_cast<size_t>(at - start));
        return;
    }
    append(start, static_cast<size_t>(at - start));
    append(kind, kind_size);
    append(" ", 1);
}

// The start of a line of output that a record comes in the middle of.
void Log::end_part()
{
    if (partial_.empty())
        return;
    start_line("part");
    append_escaped(partial_.data(), partial_.size(), false);
    append("\n", 1);
    partial_.clear();
}

void Log::output(const char *bytes, size_t size)
{
    while (size > 0) {
        const void *newline = std::memchr(bytes, '\n', size);
        const size_t take = newline ? static_cast<size_t>(static_cast<const char *>(newline) - bytes) : size;
        if (newline == nullptr && partial_.size() + take <= kLongestPart) {
            partial_.append(bytes, take);
            return;
        }
        // A whole line, or the start of one too long to hold: written now.
        start_line(newline ? "out" : "part");
        append_escaped(partial_.data(), partial_.size(), false);
        partial_.clear();
        append_escaped(bytes, take, false);
        append("\n", 1);
        const size_t used = newline ? take + 1 : take;
        bytes += used;
        size -= used;
    }
}

void Log::record(const char *kind, const std::string &text, const std::string &quoted, bool quote,
                 const std::string &after)
{
    end_part();
    start_line(kind);
    for (const std::string *plain : {&text, &after}) {
        if (plain == &after && (quote || !quoted.empty())) {
            append("\"", 1);
            append_escaped(quoted.data(), quoted.size(), true);
            append("\"", 1);
        }
        append_escaped(plain->data(), plain->size(), false);
    }
    append("\n", 1);
}

void Log::event(const std::string &text)
{
    record("relay", text);
    say(text);
}

void Log::write_partial()
{
    end_part();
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
                    record("relay", std::to_string(lost) + " bytes of the log could not be written and are lost");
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

LogState Log::state() const
{
    return LogState{buffer_.substr(buffer_at_), partial_, failing_, lost_};
}

void Log::restore(LogState state)
{
    buffer_ = std::move(state.unwritten);
    buffer_at_ = 0;
    partial_ = std::move(state.partial);
    failing_ = state.failing;
    lost_ = state.lost;
}

} // namespace relay
