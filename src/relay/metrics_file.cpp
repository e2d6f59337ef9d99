// SPDX-License-Identifier: Apache-2.0
// Writing the counters' file: a new file beside it, then renamed over it.
#include "metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "options.h"

namespace relay {

namespace {

constexpr long long kAtMostEveryMs = 1000;
constexpr long long kAtLeastEveryMs = 60000;

} // namespace

// With the last write at 10000, changed figures are due from 11000 and unchanged ones from 70000.
bool metrics_due(long long now_ms, long long last_write_ms, bool urgent, bool changed)
{
    if (last_write_ms < 0 || urgent)
        return true;
    return now_ms - last_write_ms >= (changed ? kAtMostEveryMs : kAtLeastEveryMs);
}

void MetricsFile::tick(long long now_ms, uint64_t urgent_sum, uint64_t figures,
                       const std::function<std::string()> &text, Log &log)
{
    if (path_.empty())
        return;
    // Before the first write there is no earlier sum to compare with; metrics_due() then says yes
    // anyway.
    const bool urgent = last_write_ms_ >= 0 && urgent_sum != urgent_sum_;
    // Once set, it stays until the next write, so next_ms() keeps to the shorter interval.
    changed_ = changed_ || figures != figures_;
    if (!metrics_due(now_ms, last_write_ms_, urgent, changed_))
        return;
    // Noted before the write and whether or not it succeeds, so a failing disk or absent folder is
    // tried again after the interval and not at every tick.
    last_write_ms_ = now_ms;
    urgent_sum_ = urgent_sum;
    figures_ = figures;
    changed_ = false;
    // No collector here (yet): looked at again at the next write, the text not made meanwhile.
    if (collector_there())
        write_file(text(), log);
}

std::string MetricsFile::read_last() const
{
    std::string text;
    const int fd = path_.empty() ? -1 : open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    char chunk[8192];
    // O_NONBLOCK keeps the open from hanging on a FIFO. Reading stops once 1 MiB is held, and an
    // error returns what was read until then.
    for (ssize_t n; fd >= 0 && text.size() < (1u << 20) && (n = read(fd, chunk, sizeof(chunk))) != 0;) {
        if (n > 0)
            text.append(chunk, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    if (fd >= 0)
        close(fd);
    return text;
}

void MetricsFile::last(const std::function<std::string()> &text, Log &log)
{
    if (!path_.empty() && collector_there())
        write_file(text(), log);
}

bool MetricsFile::collector_there() const
{
    struct stat st {};
    return stat(folder_of(path_).c_str(), &st) == 0;
}

void MetricsFile::write_file(const std::string &made, Log &log)
{
    // Not *.prom: the collector never reads it while it is written.
    const std::string fresh = path_ + ".new";
    // The mode given to open() is narrowed by the umask and ignored for a file already there,
    // hence the fchmod().
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && fchmod(fd, 0644) == 0;
    for (size_t at = 0; ok && at < made.size();) {
        const ssize_t n = write(fd, made.data() + at, made.size() - at);
        if (n > 0)
            at += static_cast<size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            ok = false;
    }
    // Saved before close() can overwrite errno. An error close() itself reports counts only if the
    // writing had gone well, so the first cause is the one logged.
    int error = ok ? 0 : errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // Renamed only when wholly written and closed; on any failure the earlier file stays in place.
    if (ok && rename(fresh.c_str(), path_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        // failing_ limits the log to one line when the trouble begins and one when it ends.
        if (!failing_)
            log.event("cannot write the metrics file " + path_ + ": " + std::strerror(error) +
                      "; serving on without it");
        failing_ = true;
        unlink(fresh.c_str());
    } else if (failing_) {
        failing_ = false;
        log.event("the metrics file " + path_ + " is written again");
    }
}

// Must agree with metrics_due(), or the loop would wake too early or too late. 0 is a time already
// past: wake at once for the first write.
long long MetricsFile::next_ms() const
{
    if (path_.empty())
        return -1;
    return last_write_ms_ < 0 ? 0 : last_write_ms_ + (changed_ ? kAtMostEveryMs : kAtLeastEveryMs);
}

} // namespace relay
