// SPDX-License-Identifier: Apache-2.0
// The relay's log, the console's output and a line for each command, and the relay's own words on standard error.
#include "log.h"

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

#include "log_files.h"
#include "protocol/paths.h"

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

void Log::set_bound(uint64_t max_bytes)
{
    bound_ = max_bytes;
    file_max_ = max_bytes / 8;
    budget_ = LogBudget(max_bytes);
}

void Log::set_clock(long long now_ms)
{
    clock_ms_ = now_ms;
}

long long Log::clock() const
{
    if (clock_ms_ >= 0)
        return clock_ms_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The log's file is renamed beside it (unless logrotate has moved it already) and made anew, never over a file
// that is there; then the oldest copies go. False when the file could not be renamed or made: writing goes on in
// the one there is.
bool Log::rotate()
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
void Log::remove_old()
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
            record("relay", "removed the old log " + name + " (" + std::to_string(size) +
                                " bytes), the least recently written, to keep the log within " +
                                std::to_string(bound_) + " bytes");
    }
    closedir(dir);
}

namespace {

// A piece of a line of output written as part, so that one with no newline costs no more than this.
constexpr size_t kLongestPart = 64u << 10;

} // namespace

// Bytes for the log: a long run goes straight to the file once what waits before it is written, so that a long
// command or line is not held once more; the rest, and anything the file does not take, goes to the buffer.
void Log::put(const char *bytes, size_t size)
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

// "2026-12-24T19:40:07.123Z out " and the newline.
constexpr uint64_t kLineCost = 24 + 1 + 3 + 1 + 1;

} // namespace

size_t output_logged(const char *bytes, size_t size, bool line_open, uint64_t room, uint64_t *cost)
{
    uint64_t spent = 0;
    size_t at = 0;
    for (; at < size; ++at) {
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        uint64_t byte = c == '\n' ? 0 : (kEscape.kind[c] & 1) == 0 ? 1 : c == '\\' ? 2 : 4;
        if (!line_open)
            byte += kLineCost;
        if (spent + byte > room)
            break;
        spent += byte;
        line_open = c != '\n';
    }
    *cost = spent;
    return at;
}

namespace {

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
    if (bound_ == 0) {
        log_output(bytes, size);
        return;
    }
    // The start of each command's output is logged whatever the rate, as its records are: a short answer is never
    // left out for a flood beside it.
    const size_t free = std::min(size, span_free_);
    span_free_ -= free;
    log_output(bytes, free);
    bytes += free;
    size -= free;
    if (size == 0)
        return;
    // Paid for as the log writes it, so that the budget bounds the log's bytes on disk, not the console's.
    const bool line_open = !partial_.empty();
    uint64_t wanted = 0, paid_for = 0;
    output_logged(bytes, size, line_open, UINT64_MAX, &wanted);
    const bool was_cutting = budget_.cutting();
    const size_t paid = budget_.take(static_cast<size_t>(wanted), clock());
    const size_t kept = paid == wanted ? size : output_logged(bytes, size, line_open, paid, &paid_for);
    const bool resumed = was_cutting && (kept > 0 || !budget_.cutting());
    if (resumed)
        logged_again();
    log_output(bytes, kept);
    if (kept == size)
        return;
    if (!was_cutting || resumed)
        cutting_began();
    cut_ += size - kept;
    cut_total_ += size - kept;
    if (metrics_ != nullptr)
        metrics_->log_not_logged_bytes += size - kept;
}

void Log::span(const std::string &who, const std::string &command)
{
    if (who == span_who_ && command == span_command_)
        return;
    tell_cut();
    span_who_ = who;
    span_command_ = command;
    span_free_ = kLoggedAtStart;
}

// The output not logged since the last record, said at the place it was printed.
void Log::tell_cut()
{
    if (cut_ == 0)
        return;
    const unsigned long long cut = cut_;
    cut_ = 0;
    end_part();
    start_line("relay");
    const std::string text = "not logged: " + std::to_string(cut) + " bytes of ";
    append(text.data(), text.size());
    if (span_who_.empty()) {
        append("output between commands\n", 24);
        return;
    }
    const std::string of = "the output of " + span_who_ + " \"";
    append_escaped(of.data(), of.size(), false);
    append_escaped(span_command_.data(), span_command_.size(), true);
    append("\"\n", 2);
}

void Log::cutting_began()
{
    cut_since_utc_ = now_utc_ms();
    cut_total_ = 0;
    event("the console prints faster than the log's bound allows (" + std::to_string(bound_ / 16) +
          " bytes at once, then " + std::to_string(bound_) +
          " an hour): its output is not logged until it slows down; commands, their ends and the relay's own "
          "records still are");
}

void Log::logged_again()
{
    tell_cut();
    const long long seconds = (now_utc_ms() - cut_since_utc_ + 500) / 1000;
    event("the console's output is logged again: " + std::to_string(cut_total_) + " bytes of it were not logged in " +
          std::to_string(seconds) + " s");
    cut_total_ = 0;
    cut_since_utc_ = 0;
}

void Log::resume()
{
    if (bound_ > 0 && budget_.resume(clock()))
        logged_again();
}

long long Log::resumes_at() const
{
    return bound_ > 0 ? budget_.resumes_at() : -1;
}

void Log::log_output(const char *bytes, size_t size)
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
    tell_cut();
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
                    record("relay", std::to_string(lost) + " bytes of the log could not be written and are lost");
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

LogState Log::state() const
{
    LogState state;
    state.unwritten = buffer_.substr(buffer_at_);
    state.partial = partial_;
    state.failing = failing_;
    state.lost = lost_;
    state.budget = budget_.state();
    state.cut = cut_;
    state.cut_total = cut_total_;
    state.cut_since_utc = cut_since_utc_;
    state.span_who = span_who_;
    state.span_command = span_command_;
    return state;
}

void Log::restore(LogState state)
{
    buffer_ = std::move(state.unwritten);
    buffer_at_ = 0;
    partial_ = std::move(state.partial);
    failing_ = state.failing;
    lost_ = state.lost;
    budget_.restore(state.budget);
    cut_ = state.cut;
    cut_total_ = state.cut_total;
    cut_since_utc_ = state.cut_since_utc;
    span_who_ = std::move(state.span_who);
    span_command_ = std::move(state.span_command);
}

} // namespace relay
