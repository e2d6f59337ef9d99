// SPDX-License-Identifier: Apache-2.0
// The counters written for the node exporter's textfile collector: whole each time, under a name it does not read
// and then renamed into place, so that it never reads half a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace relay {

class Log;

// When the file is written: at once when something an operator is alerted on moved (urgent), else at most once a
// second while the figures change, and once a minute while they do not, so that a file left stale says the relay is
// gone. Pure, for tables; last_write_ms -1 for never.
bool metrics_due(long long now_ms, long long last_write_ms, bool urgent, bool changed);

class MetricsFile {
  public:
    explicit MetricsFile(std::string path = "") : path_(std::move(path)) {}

    bool wanted() const
    {
        return !path_.empty();
    }
    // At now, with the sum of the counters that make a write urgent and a sum of all the figures: writes the text
    // made when it is due. A folder that is not there is no collector, and nothing is said; any other failure is
    // said once in the log.
    void tick(long long now_ms, uint64_t urgent_sum, uint64_t figures, const std::function<std::string()> &text,
              Log &log);
    // What the file holds now, as a relay before left it; "" for none.
    std::string read_last() const;
    // Written at once, whatever is due: the last file of a relay that ends.
    void last(const std::function<std::string()> &text, Log &log);
    // When the loop must wake next for it; -1 for never.
    long long next_ms() const;

  private:
    bool collector_there() const;
    void write_file(const std::string &text, Log &log);

    std::string path_;
    long long last_write_ms_ = -1;
    uint64_t urgent_sum_ = 0, figures_ = 0;
    bool changed_ = false;
    bool failing_ = false;
};

} // namespace relay
