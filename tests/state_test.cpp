// SPDX-License-Identifier: Apache-2.0
// Tests of the relay's state carried to another program: written out and read back in the middle of a busy turn, a
// new router decides what the old one would have, byte for byte; bytes that are not a whole state are refused.
#include "relay/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/clients.h"
#include "router_play.h"

namespace {

using namespace router_play;

struct CarriedCase {
    const char *name;
    std::vector<std::string> before; // played on one router, which is then carried to a new one
    std::vector<std::string> after;  // played on both: the one that stayed and the one carried
};

TEST(RelayState, ARouterCarriedMidTurnDecidesAsTheOneThatStayed)
{
    const std::vector<CarriedCase> cases = {
        // Lines of the owner's written ahead and not taken, a one-shot waiting behind them, a slice running.
        {"lines ahead",
         {"P 0,0", "C1 a", "C1 b", "C1 c", "w", "C2 d", "t 1", "P 1,4"},
         {"O B\\n", "t 5", "P 2,2", "w", "P 3,0", "w", "O D\\n", "P 4,0"}},
        // The start of a marked prompt held back, the rest of it in the next read.
        {"part of a prompt held",
         {"P 0,0", "W3", "C1 a", "w", "O A\\nBCM.0> m4"},
         {"O rk1,0,2;", "C2 b", "w", "O B\\n", "P 2,0"}},
        // The owner went inside a subshell; the one-shot behind it was told; a session then takes it over.
        {"a gone owner",
         {"P 0,0", "C1 bsh", "w", "G1", "C2 mac", "q 0", "k", "t 30", "k", "t 31", "k"},
         {"A3", "C3 exit", "w", "P 1,0", "w", "O MAC\\n", "P 2,0"}},
        // A watcher that came with earlier lines and the console half-way through a line.
        {"a watcher behind",
         {"O one\\ntwo\\n", "P 0,0", "C1 echo x", "w", "O hal", "W2 5"},
         {"O f\\n", "P 1,0", "W3 3", "C1 again", "w", "O AGAIN\\n", "P 2,0"}},
        // An exclusive script between two of its lines, another client waiting.
        {"an exclusive script",
         {"P 0,0", "X1", "C1 a", "w", "P 1,0", "C2 b", "t 50", "k"},
         {"C1 c", "w", "P 2,0", "G1", "w", "P 3,0"}},
    };
    for (const CarriedCase &c : cases) {
        SCOPED_TRACE(c.name);
        Played stayed, carried;
        play(stayed, c.before);
        play(carried, c.before);
        carried.carry();
        play(stayed, c.after);
        play(carried, c.after);
        EXPECT_EQ(carried.input, stayed.input);
        EXPECT_EQ(carried.sink.frames, stayed.sink.frames);
        EXPECT_EQ(carried.sink.done, stayed.sink.done);
        EXPECT_EQ(carried.sink.log, stayed.sink.log);
        // ... and the case does what it says: something happened after the carrying.
        EXPECT_NE(stayed.sink.frames, Played().sink.frames);
        EXPECT_EQ(relay::write_router_state(carried.router->state()),
                  relay::write_router_state(stayed.router->state()));
    }
}

// A relay's whole state, with every byte value in its texts and a frame half read.
relay::RelayState busy_relay()
{
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte += static_cast<char>(b);
    relay::RelayState state;
    state.version = "0.5.0";
    state.listener = 3;
    state.console = {4242, 5, 6, 7, 8, false, "0123abcd"};
    Played played;
    play(played, {"P 0,0", "A2", "C1 a", "C1 " + every_byte.substr(11, 30), "w 3", "C2 b", "O x"});
    state.router = played.router->state();
    relay::Client client;
    client.fd = 9;
    client.uid = 1000;
    client.user = "alice";
    client.since = "2026-12-25T10:00:00Z";
    client.in = std::string("C\x10\0\0\0", 5) + "half";
    client.out = {every_byte, "second chunk"};
    client.out_at = 17;
    client.behind = every_byte.size() - 17 + 12;
    client.dropping_type = 'M';
    state.clients.clients[7] = client;
    state.clients.next = 8;
    state.clients.leaving.push_back({11, every_byte, 3, 9});
    state.log.unwritten = every_byte;
    state.log.partial = "part of a line";
    state.log.failing = true;
    state.log.lost = 12345;
    // Output being left out of the log, in the middle of a command's.
    state.log.budget = {987654321, 4242, true};
    state.log.cut = 77;
    state.log.cut_total = 1u << 30;
    state.log.cut_since_utc = 1798691380123LL;
    state.log.span_who = "alice(1000)#7";
    state.log.span_command = every_byte;
    return state;
}

TEST(RelayState, WrittenAndReadBackWhole)
{
    const relay::RelayState state = busy_relay();
    const std::string written = relay::write_state(state);
    relay::RelayState read;
    ASSERT_TRUE(relay::read_state(written, &read));
    EXPECT_EQ(relay::write_state(read), written);
    EXPECT_EQ(read.clients.clients.at(7).in, state.clients.clients.at(7).in);
    EXPECT_EQ(read.clients.clients.at(7).out, state.clients.clients.at(7).out);
    EXPECT_EQ(read.log.unwritten, state.log.unwritten);
    EXPECT_TRUE(read.log.budget.cutting);
    EXPECT_EQ(read.log.budget.at_ms, 4242);
    EXPECT_EQ(read.log.cut_total, 1u << 30);
    EXPECT_EQ(read.log.span_command, state.log.span_command);
    EXPECT_EQ(read.console.pid, 4242);
    EXPECT_EQ(read.router.input.bytes, state.router.input.bytes);
    EXPECT_EQ(read.router.turns.owner, 1u);
}

TEST(RelayState, AStateOfTheLayoutBeforeIsReadAsThatRelayMeantIt)
{
    // A relay of the layout before knew nothing of whether a client had sent a whole frame, nor of clients that went
    // waiting behind: each of its clients counts as heard, and none waits behind.
    relay::RelayState state = busy_relay();
    for (auto &[id, client] : state.clients.clients)
        client.heard = false;
    state.router.turns.gone_waiting = {3};
    const std::string before = relay::write_state(state, 1);
    relay::RelayState read;
    ASSERT_TRUE(relay::read_state(before, &read));
    EXPECT_EQ(relay::write_state(read, 1), before);
    ASSERT_FALSE(read.clients.clients.empty());
    for (const auto &[id, client] : read.clients.clients)
        EXPECT_TRUE(client.heard) << "client " << id;
    EXPECT_TRUE(read.router.turns.gone_waiting.empty());
    // This program's own layout carries both.
    ASSERT_TRUE(relay::read_state(relay::write_state(state), &read));
    EXPECT_FALSE(read.clients.clients.begin()->second.heard);
    EXPECT_EQ(read.router.turns.gone_waiting, std::deque<unsigned long>{3});
}

TEST(RelayState, LinesFromARelayThatCouldNotWithdrawWrittenLinesCountAsBegun)
{
    // A relay of layout 2 never withdrew a line written to the console: read back, its lines written say they start
    // at 0, which counts them as begun, and nothing is withdrawn; this program's own layout carries where each
    // starts and what was withdrawn.
    relay::RelayState state = busy_relay();
    state.router.input.untaken.push_back(relay::Untaken{10, 14, 1, 5, 6});
    state.router.input.begun_before = 11;
    state.router.input.withdrawn_from = 14;
    state.router.input.withdrawn_to = 20;
    relay::RelayState read;
    ASSERT_TRUE(relay::read_state(relay::write_state(state, 2), &read));
    EXPECT_EQ(read.router.input.untaken.back().start, 0u);
    EXPECT_EQ(read.router.input.untaken.back().end, 14u);
    EXPECT_EQ(read.router.input.begun_before, 0u);
    EXPECT_EQ(read.router.input.withdrawn_to, 0u);
    ASSERT_TRUE(relay::read_state(relay::write_state(state), &read));
    EXPECT_EQ(read.router.input.untaken.back().start, 10u);
    EXPECT_EQ(read.router.input.begun_before, 11u);
    EXPECT_EQ(read.router.input.withdrawn_from, 14u);
    EXPECT_EQ(read.router.input.withdrawn_to, 20u);
}

TEST(RelayState, BytesThatAreNotAWholeStateAreRefused)
{
    const std::string written = relay::write_state(busy_relay());
    // {bytes, why they are not a state}
    std::vector<std::pair<std::string, std::string>> cases = {
        {"", "nothing"},
        {written + "x", "a byte more"},
        {"switch-console-relay state 0\n" + written.substr(29), "another layout"},
        {relay::write_router_state(busy_relay().router), "a router's state alone"},
    };
    for (size_t cut = 0; cut < written.size(); cut += 1 + cut / 16)
        cases.push_back({written.substr(0, cut), "cut at " + std::to_string(cut)});
    for (const auto &[bytes, why] : cases) {
        relay::RelayState read;
        read.version = "untouched";
        EXPECT_FALSE(relay::read_state(bytes, &read)) << why;
        EXPECT_EQ(read.version, "untouched") << why;
    }
}

} // namespace
