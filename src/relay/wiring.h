// SPDX-License-Identifier: Apache-2.0
// The router's decisions carried out: frames to the clients, bytes and records to the log, readiness to the service
// manager, and the clocks the round decides by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "router.h"

namespace relay {

class Clients;
class Log;
struct ConsoleChild;

struct Wiring : Sink {
    Wiring(Clients &clients, Log &log, const ConsoleChild &console, MetricsPage &metrics);

    // The clocks, read once a round of the poll loop for all the round's decisions and log lines: on some virtual
    // machines a read of the clock costs more than the rest of a command's handling.
    void new_round();

    void to_client(unsigned long id, char type, const char *bytes, size_t size) override;
    void to_log(const char *bytes, size_t size) override;
    void count_lines(Outcome outcome, long long ran_ms, long long waited_ms, size_t lines) override;
    void log_span(const std::string &who, const std::string &command) override;
    void log_record(const char *kind, const std::string &text, const std::string &quoted, bool quote,
                    const std::string &after) override;
    void ready() override;
    size_t input_queued() override;
    bool console_gates() override;
    bool keeps_up(unsigned long id, size_t expected, bool ahead) override;
    uint64_t withdraw_written(uint64_t upto) override;
    bool may_interrupt_others(unsigned long id) override;
    void console_held(const char *bytes, size_t size) override;
    long long now_ms() override
    {
        return now_;
    }
    std::string now_utc() override;
    long long utc_ms() override
    {
        return utc_;
    }

    // When the console before this one shut down warm at a service's start, UTC ms (0: not so): the first prompt
    // says how long the chip went without its host.
    long long host_gone_since_utc_ms = 0;

    // A console started anew under this relay says again whether it gates its input.
    void console_changed()
    {
        gates_ = false;
    }

  private:
    Clients &clients_;
    Log &log_;
    const ConsoleChild &console_;
    MetricsPage &metrics_;
    long long now_ = 0, utc_ = 0;
    bool gates_ = false;
};

} // namespace relay
