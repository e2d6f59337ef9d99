// SPDX-License-Identifier: Apache-2.0
// The console log's file: opened for appending, written with what it cannot take kept while it cannot, whole lines
// to a file within its share of the bound, renamed beside itself to rotate and its oldest copies removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "metrics.h"

namespace relay {

class LogWriter {
  public:
    LogWriter() = default;
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;
    ~LogWriter();

    // The bound on the file and its rotated copies together (0 for none): a file takes an eighth of it.
    void set_bound(uint64_t max_bytes);
    uint64_t bound() const
    {
        return bound_;
    }
    // Opens the file for appending, mode 0640 when it is made. At start a file that cannot be opened ends the relay;
    // later the old one stays in use.
    void open(const std::string &path);
    // Bytes for the file, kept until written; while it cannot be written, up to a bound, the rest counted as lost.
    void append(const char *bytes, size_t size);
    // As append, but a long run goes straight to the file once what waits before it is written.
    void put(const char *bytes, size_t size);
    // Writes what waits. Returns true while something still does.
    bool flush();
    // More than a long run waits, and the file takes it: worth a flush before more is added.
    bool busy() const
    {
        return buffer_.size() - buffer_at_ > (1u << 20) && !failing_;
    }
    // Where write errors are counted, and how a line of the relay's own goes into the log (rotation's removals, the
    // bytes lost while the file could not be written).
    void set_metrics(MetricsPage *metrics)
    {
        metrics_ = metrics;
    }
    void set_said(std::function<void(const std::string &)> said)
    {
        said_ = std::move(said);
    }

    // What is carried to a relay that replaces this one.
    std::string unwritten() const
    {
        return buffer_.substr(buffer_at_);
    }
    bool failing() const
    {
        return failing_;
    }
    unsigned long long lost() const
    {
        return lost_;
    }
    void restore(std::string unwritten, bool failing, unsigned long long lost);

  private:
    bool rotate();
    void remove_old();

    std::string path_;
    int fd_ = -1;
    std::string buffer_;
    size_t buffer_at_ = 0;
    bool failing_ = false;
    unsigned long long lost_ = 0;
    uint64_t bound_ = 0;
    uint64_t file_max_ = 0;
    uint64_t file_size_ = 0;       // of the file written now, as this relay wrote it or found it
    bool at_line_start_ = true;    // the file's last byte ends a line
    bool regular_ = false;         // the log is a file of its own name, which rotation and the bound are for
    uint64_t rotate_again_at_ = 0; // after a rotation that failed, the size to try again at
    std::string folder_, name_;
    MetricsPage *metrics_ = nullptr;
    std::function<void(const std::string &)> said_;
};

} // namespace relay
