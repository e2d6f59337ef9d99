// SPDX-License-Identifier: Apache-2.0
// The router's decisions carried out: frames to the clients, bytes and records to the log, readiness to the service
// manager, and the clocks the round decides by.
#include "wiring.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "clients.h"
#include "console_child.h"
#include "log.h"
#include "notify.h"

namespace relay {

Wiring::Wiring(Clients &clients, Log &log, const ConsoleChild &console, MetricsPage &metrics)
    : clients_(clients), log_(log), console_(console), metrics_(metrics)
{
    new_round();
}

void Wiring::new_round()
{
    now_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count();
    timespec utc{};
    clock_gettime(CLOCK_REALTIME, &utc);
    utc_ = static_cast<long long>(utc.tv_sec) * 1000 + utc.tv_nsec / 1000000;
    log_.set_time(utc);
    log_.set_clock(now_);
}

void Wiring::to_client(unsigned long id, char type, const char *bytes, size_t size)
{
    clients_.send(id, type, bytes, size);
}

void Wiring::to_log(const char *bytes, size_t size)
{
    metrics_.output_bytes += size;
    log_.output(bytes, size);
}

void Wiring::count_lines(Outcome outcome, long long ran_ms, long long waited_ms, size_t lines)
{
    metrics_.commands[static_cast<size_t>(outcome)] += lines;
    if (ran_ms >= 0)
        observe(&metrics_.duration, ran_ms);
    if (waited_ms >= 0)
        observe(&metrics_.wait, waited_ms);
}

void Wiring::log_span(const std::string &who, const std::string &command)
{
    log_.span(who, command);
}

void Wiring::log_record(const char *kind, const std::string &text, const std::string &quoted, bool quote,
                        const std::string &after)
{
    if (std::strcmp(kind, "relay") == 0)
        log_.event(text);
    else
        log_.record(kind, text, quoted, quote, after);
}

void Wiring::console_held(const char *bytes, size_t size)
{
    if (console_.notes != nullptr)
        keep_held(console_.notes, bytes, size);
}

void Wiring::ready()
{
    // The log says the switch is up before the service manager hears of it.
    log_.event("ready: the switch is up");
    if (host_gone_since_utc_ms > 0) {
        const long long gone = relay::now_utc_ms() - host_gone_since_utc_ms;
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%.1f", static_cast<double>(gone) / 1000);
        const std::string said = std::string("the chip forwarded ") + seconds +
                                 " s without its host: from the warm shutdown to this console's first prompt";
        log_.event(said);
        host_gone_since_utc_ms = 0;
    }
    log_.flush();
    notify_service_manager("READY=1");
}

size_t Wiring::input_queued()
{
    return console_queued(console_);
}

// Once said, it holds for the console's life; read from the page until then, as the page's line is busy.
bool Wiring::console_gates()
{
    if (!gates_)
        gates_ = __atomic_load_n(&console_.count->gated, __ATOMIC_SEQ_CST) == 1;
    return gates_;
}

bool Wiring::keeps_up(unsigned long id, size_t expected, bool ahead)
{
    return clients_.keeps_up(id, expected, ahead);
}

uint64_t Wiring::withdraw_written(uint64_t upto)
{
    return withdraw_lines(&console_.count->gate, upto);
}

bool Wiring::may_interrupt_others(unsigned long id)
{
    auto client = clients_.all().find(id);
    return client != clients_.all().end() && (client->second.rights & kMayInterruptOthers) != 0;
}

std::string Wiring::now_utc()
{
    return relay::now_utc();
}

} // namespace relay
