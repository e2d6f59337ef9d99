// SPDX-License-Identifier: Apache-2.0
// Tests of the relay's clients unit over socket pairs, with no relay process: frames cut anywhere, a client that
// falls behind, and the bound over all clients.
#include "relay/clients.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "relay/log.h"
#include "relay/router.h"

namespace {

const std::string kMark = "m4rk";

// The relay's wiring, with the log kept in memory and the console's input read off the router.
struct Bench : relay::Sink {
    relay::Log log;
    relay::MetricsPage metrics{};
    relay::Clients clients;
    relay::Router router{kMark, *this};

    explicit Bench(relay::ClientLimits limits) : clients(limits, log, metrics)
    {
        const std::string prompt = relay::kConsolePrompt + kMark + "0,0,0;";
        router.console_output(prompt.data(), prompt.size());
    }
    void to_client(unsigned long id, char type, const char *bytes, size_t size) override
    {
        clients.send(id, type, bytes, size);
    }
    void to_log(const char *, size_t) override {}
    void log_record(const char *kind, const std::string &text, const std::string &, bool, const std::string &) override
    {
        if (std::string(kind) == "relay" && text.compare(0, 10, "withdrawn ") == 0)
            records.push_back(text);
    }
    std::vector<std::string> records; // the relay's records of lines withdrawn
    void ready() override {}
    size_t input_queued() override
    {
        return 0;
    }
    long long now_ms() override
    {
        return 0;
    }
    long long utc_ms() override
    {
        return 0;
    }
    std::string now_utc() override
    {
        return "now";
    }
    // A client on one end of a socket pair; the other end, the client's own, is handed back.
    unsigned long connect(int *peer, uid_t uid = 1000, int rights = relay::kMayRun)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair");
        int small = 4096;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        *peer = pair[1];
        return clients.add(router, pair[0], uid, rights);
    }
    std::string console_input() const
    {
        return router.input().substr(router.input_at());
    }
};

std::string frame(char type, const std::string &payload)
{
    std::string bytes;
    relay::append_frame(bytes, type, payload);
    return bytes;
}

// Everything the peer can read now.
std::string drain(int fd)
{
    std::string got;
    char chunk[65536];
    for (ssize_t n; (n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0;)
        got.append(chunk, static_cast<size_t>(n));
    return got;
}

TEST(Clients, FramesCutAtEveryByteAreTakenWhole)
{
    // Two commands and an attach in one stream, however the socket hands them over.
    const std::string sent =
        frame(relay::kCommand, "echo one") + frame(relay::kAttach, "") + frame(relay::kCommand, std::string(300, 'x'));
    for (size_t cut = 0; cut <= sent.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Bench bench{relay::ClientLimits{}};
        int peer = -1;
        unsigned long id = bench.connect(&peer);
        ASSERT_EQ(write(peer, sent.data(), cut), static_cast<ssize_t>(cut));
        bench.clients.read(bench.router, id);
        ASSERT_EQ(write(peer, sent.data() + cut, sent.size() - cut), static_cast<ssize_t>(sent.size() - cut));
        bench.clients.read(bench.router, id);
        EXPECT_EQ(bench.console_input(), "echo one\n" + std::string(300, 'x') + "\n");
        EXPECT_EQ(bench.router.mode(id), relay::Mode::attached);
        EXPECT_TRUE(bench.clients.serving(id));
        close(peer);
    }
}

TEST(Clients, ProtocolBreachesAreRefused)
{
    struct Case {
        const char *name;
        std::string sent;
    };
    const std::vector<Case> cases = {
        // A frame type the relay does not know.
        {"unknown type", frame('~', "")},
        // A command holding a newline would be two commands.
        {"newline in a command", frame(relay::kCommand, "echo a\necho b")},
        // A watch request with a payload longer than a count of lines.
        {"long watch payload", frame(relay::kWatch, std::string(21, '1'))},
        // A connection watches once, as it begins: asked again, the recent lines would be queued again.
        {"a second watch", frame(relay::kWatch, "1000") + frame(relay::kWatch, "1000")},
        // ... and attaches once.
        {"a second attach", frame(relay::kAttach, "") + frame(relay::kAttach, "")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench{relay::ClientLimits{}};
        int peer = -1;
        unsigned long id = bench.connect(&peer);
        ASSERT_EQ(write(peer, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        bench.clients.read(bench.router, id);
        bench.clients.end_round(bench.router);
        EXPECT_FALSE(bench.clients.serving(id));
        EXPECT_EQ(bench.console_input(), "");
        // Told the protocol first, as every client is, then why it is refused.
        const std::string told = drain(peer), hello = frame(relay::kHello, std::to_string(relay::kProtocol));
        ASSERT_GE(told.size(), hello.size() + relay::kHeaderSize);
        EXPECT_EQ(told.substr(0, hello.size()), hello);
        EXPECT_EQ(told[hello.size()], relay::kRefused);
        close(peer);
    }
}

TEST(Clients, TheLinesOfAClientThatBreaksTheProtocolAreNotRun)
{
    Bench bench{relay::ClientLimits{}};
    int busy_peer = -1, breaking_peer = -1;
    const unsigned long busy = bench.connect(&busy_peer), breaking = bench.connect(&breaking_peer);
    // The console runs another client's command; the breaking client's lines wait behind it.
    const std::string first = frame(relay::kCommand, "sleep 100");
    ASSERT_EQ(write(busy_peer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    bench.clients.read(bench.router, busy);
    const std::string sent = frame(relay::kCommand, "echo a") + frame(relay::kCommand, "echo b") + frame('~', "");
    ASSERT_EQ(write(breaking_peer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    bench.clients.read(bench.router, breaking);
    bench.clients.end_round(bench.router);
    EXPECT_FALSE(bench.clients.serving(breaking));
    EXPECT_EQ(bench.router.queued(breaking), 0u);
    // Once the command before them ends, nothing of theirs comes to the console.
    const std::string prompt = relay::kConsolePrompt + kMark + "1,1,0;";
    bench.router.console_output(prompt.data(), prompt.size());
    bench.router.tick();
    EXPECT_EQ(bench.console_input(), "sleep 100\n");
    close(busy_peer);
    close(breaking_peer);
}

TEST(Clients, TheClientsThatWentWithLinesWaitingAreBounded)
{
    Bench bench{relay::ClientLimits{}};
    int busy_peer = -1;
    const unsigned long busy = bench.connect(&busy_peer);
    const std::string first = frame(relay::kCommand, "sleep 100");
    ASSERT_EQ(write(busy_peer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    bench.clients.read(bench.router, busy);
    // While the console is busy, more clients than the bound each send a line and go.
    const size_t going = relay::kMaxGoneWithLines + 10;
    for (size_t i = 0; i < going; ++i) {
        int peer = -1;
        const unsigned long id = bench.connect(&peer);
        const std::string line = frame(relay::kCommand, "echo " + std::to_string(i));
        ASSERT_EQ(write(peer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(peer);
        bench.clients.read(bench.router, id);
    }
    // The bound holds, and the lines let go are those of the clients that went first.
    EXPECT_EQ(bench.router.known(), 1 + relay::kMaxGoneWithLines);
    const std::vector<std::string> records = bench.records;
    ASSERT_GE(records.size(), 10u);
    EXPECT_NE(records.front().find("1 line not yet run, more than"), std::string::npos) << records.front();
    close(busy_peer);
}

TEST(Clients, DroppedClientsKeptForTheirLastWordAreBounded)
{
    // Clients that never read, each sent output until its socket takes no more, in short frames or one long one,
    // and then dropped: what is kept for them to read why stays within the bounds, in count and in bytes, however
    // many there are.
    for (const size_t output_size : {1000, 300000}) {
        SCOPED_TRACE(std::to_string(output_size) + " bytes at a time");
        Bench bench{relay::ClientLimits{}};
        std::vector<int> peers(200);
        for (int &peer : peers) {
            const unsigned long id = bench.connect(&peer);
            const std::string output(output_size, 'o');
            while (bench.clients.all().at(id).behind == 0) {
                bench.clients.send(id, relay::kOutput, output.data(), output.size());
                bench.clients.end_round(bench.router);
            }
            const std::string breach = frame('~', "");
            ASSERT_EQ(write(peer, breach.data(), breach.size()), static_cast<ssize_t>(breach.size()));
            bench.clients.read(bench.router, id);
            bench.clients.end_round(bench.router);
            EXPECT_FALSE(bench.clients.serving(id));
        }
        EXPECT_GT(bench.clients.leaving().size(), 0u);
        EXPECT_LE(bench.clients.leaving().size(), 64u);
        size_t bytes = 0;
        for (const relay::Clients::Leaving &gone : bench.clients.leaving())
            bytes += gone.told.size() - gone.at;
        EXPECT_LE(bytes, 1u << 20);
        // One whose peer has closed its end is let go at once.
        for (int peer : peers)
            close(peer);
        bench.clients.flush_leaving();
        EXPECT_EQ(bench.clients.leaving().size(), 0u);
    }
}

TEST(Clients, OutputBehindIsBoundedPerClientAndOverAll)
{
    struct Case {
        const char *name;
        size_t max_behind, max_pending;
        std::vector<size_t> outputs; // bytes sent to client 1, then to client 2, neither reading, each in one frame
        std::vector<bool> kept;      // whether each client is still served
    };
    const std::vector<Case> cases = {
        // Within both bounds, both stay.
        {"within the bounds", 65536, 1u << 20, {60000, 60000}, {true, true}},
        // One client past its own bound goes; the other stays.
        {"one too far behind", 65536, 1u << 20, {70000, 60000}, {false, true}},
        // Past the bound over all, the one furthest behind goes.
        {"all too far behind", 65536, 100000, {40000, 62000}, {true, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        relay::ClientLimits limits;
        limits.max_behind = c.max_behind;
        limits.max_pending = c.max_pending;
        Bench bench{limits};
        std::vector<int> peers(c.outputs.size());
        std::vector<unsigned long> ids;
        for (int &peer : peers)
            ids.push_back(bench.connect(&peer));
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::string bytes(c.outputs[i], 'o');
            bench.clients.send(ids[i], relay::kOutput, bytes.data(), bytes.size());
        }
        bench.clients.end_round(bench.router);
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(bench.clients.serving(ids[i]), c.kept[i]) << "client " << i + 1;
        for (int peer : peers)
            close(peer);
    }
}

TEST(Clients, CommandsStillComingAreBoundedOverAll)
{
    // {bytes of an unfinished command from each client, whether each is still served}, the bound 100,000 bytes.
    const std::vector<std::pair<std::vector<size_t>, std::vector<bool>>> cases = {
        // Within the bound, both wait for the rest of their commands.
        {{40000, 50000}, {true, true}},
        // Past it, the one holding most goes; the other stays.
        {{60000, 50000}, {false, true}},
    };
    for (const auto &[sizes, kept] : cases) {
        SCOPED_TRACE(std::to_string(sizes[0]) + " and " + std::to_string(sizes[1]));
        relay::ClientLimits limits;
        limits.max_incoming = 100000;
        Bench bench{limits};
        std::vector<int> peers(sizes.size());
        std::vector<unsigned long> ids;
        for (size_t i = 0; i < sizes.size(); ++i) {
            ids.push_back(bench.connect(&peers[i]));
            // The start of a command of a megabyte.
            std::string part = frame(relay::kCommand, std::string(1u << 20, 'c')).substr(0, sizes[i]);
            for (size_t at = 0; at < part.size();) {
                ssize_t n = write(peers[i], part.data() + at, part.size() - at);
                ASSERT_GT(n, 0);
                at += static_cast<size_t>(n);
                bench.clients.read(bench.router, ids[i]);
            }
        }
        bench.clients.end_round(bench.router);
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(bench.clients.serving(ids[i]), kept[i]) << "client " << i + 1;
            if (!kept[i]) {
                EXPECT_NE(drain(peers[i]).find("commands still coming from all clients passed 100000 bytes"),
                          std::string::npos);
            }
        }
        for (int peer : peers)
            close(peer);
    }
}

TEST(Clients, AClientIsReadNoFurtherWhileItsLinesWaitPastTheBound)
{
    // {the lines one client sends, and another after it, in KiB; whether each is read further}: the bound is 1 MiB of
    // the owner's lines written ahead of what the console took, and as much of a waiting client's lines.
    struct Case {
        std::vector<size_t> owner, waiting;
        bool owner_read, waiting_read;
    };
    const Case cases[] = {
        // Short lines ahead: both go on being read.
        {{1, 1, 1}, {1}, true, true},
        // The owner's long lines past the bound, not yet taken by the console: it is read no further.
        {{600, 600}, {1}, false, true},
        // A waiting client's lines past the bound: the same for it.
        {{1}, {600, 600}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.owner.size()) + " and " + std::to_string(c.waiting.size()) + " lines");
        Bench bench{relay::ClientLimits{}};
        int peers[2];
        const unsigned long ids[2] = {bench.connect(&peers[0]), bench.connect(&peers[1])};
        const std::vector<size_t> *lines[2] = {&c.owner, &c.waiting};
        for (int who = 0; who < 2; ++who) {
            std::string sent;
            for (size_t kib : *lines[who])
                sent += frame(relay::kCommand, std::string(kib << 10, who == 0 ? 'o' : 'w'));
            // Sent as far as the relay reads it: once it stops reading, the rest stays with the client.
            for (size_t at = 0; at < sent.size();) {
                ssize_t n = send(peers[who], sent.data() + at, sent.size() - at, MSG_DONTWAIT);
                if (n <= 0 && !bench.clients.takes_more(bench.router, ids[who]))
                    break;
                at += static_cast<size_t>(std::max<ssize_t>(n, 0));
                bench.clients.read(bench.router, ids[who]);
            }
        }
        ASSERT_EQ(bench.router.owner(), ids[0]);
        EXPECT_EQ(bench.clients.takes_more(bench.router, ids[0]), c.owner_read);
        EXPECT_EQ(bench.clients.takes_more(bench.router, ids[1]), c.waiting_read);
        close(peers[0]);
        close(peers[1]);
    }
}

TEST(Clients, ConnectionsThatBrokeTheProtocolAreSaidByWhoseTheyWere)
{
    const struct {
        std::map<std::string, unsigned long> by_user;
        const char *expected;
    } cases[] = {
        {{{"alice(1000)", 1}}, "drop alice(1000): not a frame of the relay's protocol"},
        {{{"alice(1000)", 3}},
         "drop 3 connections within a second, alice(1000) 3: not a frame of the relay's protocol"},
        {{{"alice(1000)", 1}, {"nobody(65534)", 250}},
         "drop 251 connections within a second, alice(1000) 1, nobody(65534) 250: not a frame of the relay's protocol"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relay::protocol_drops_text(c.by_user), c.expected);
}

TEST(Clients, EachDropAndRefusalIsCountedOnceByItsReason)
{
    // A uid that is neither root nor this process's own, whoever runs the tests.
    const uid_t other = geteuid() == 4242 ? 4243 : 4242;
    const struct {
        const char *what;
        int rights;
        std::string sent;    // by the client
        size_t output;       // then bytes of output sent to it, which it does not read
        size_t max_incoming; // the bound on commands still coming, 0 for the default
        const char *counter; // "dropped N" or "refused N", the reason's index
        size_t index;
    } cases[] = {
        {"a frame of no known type", relay::kMayRun, frame('~', ""), 0, 0, "dropped",
         static_cast<size_t>(relay::Drop::broke_protocol)},
        {"a client that does not read", relay::kMayRun, "", 8u << 20, 0, "dropped",
         static_cast<size_t>(relay::Drop::fell_behind)},
        {"a command that never ends", relay::kMayRun,
         frame(relay::kCommand, std::string(64 << 10, 'x')).substr(0, 40000), 0, 32768, "dropped",
         static_cast<size_t>(relay::Drop::too_much_incoming)},
        {"a watcher's command", 0, frame(relay::kCommand, "echo"), 0, 0, "refused",
         static_cast<size_t>(relay::Refusal::watch_only)},
        {"a reload from another user", relay::kMayRun, frame(relay::kReload, ""), 0, 0, "refused",
         static_cast<size_t>(relay::Refusal::replacing)},
        {"a restart from one who may not", relay::kMayRun, frame(relay::kRestartConsole, "warm 10"), 0, 0, "refused",
         static_cast<size_t>(relay::Refusal::restarting)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        relay::ClientLimits limits;
        limits.max_behind = 1u << 20;
        if (c.max_incoming > 0)
            limits.max_incoming = c.max_incoming;
        Bench bench{limits};
        int peer = -1;
        const unsigned long id = bench.connect(&peer, other, c.rights);
        if (!c.sent.empty()) {
            ASSERT_EQ(write(peer, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
            bench.clients.read(bench.router, id);
        }
        const std::string chunk(64 << 10, 'o');
        for (size_t sent = 0; sent < c.output; sent += chunk.size())
            bench.clients.send(id, relay::kOutput, chunk.data(), chunk.size());
        relay::MetricsPage expected{};
        (std::string(c.counter) == "dropped" ? expected.dropped : expected.refused)[c.index] = 1;
        EXPECT_EQ(std::vector<uint64_t>(bench.metrics.dropped, bench.metrics.dropped + relay::kDrops),
                  std::vector<uint64_t>(expected.dropped, expected.dropped + relay::kDrops));
        EXPECT_EQ(std::vector<uint64_t>(bench.metrics.refused, bench.metrics.refused + relay::kRefusals),
                  std::vector<uint64_t>(expected.refused, expected.refused + relay::kRefusals));
        close(peer);
    }
}

} // namespace
