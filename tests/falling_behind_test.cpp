// SPDX-License-Identifier: Apache-2.0
// Tests of what becomes of output for a client far behind: the decision by a table, and a session that falls far
// behind its own flood kept connected, told what was left out, every byte accounted for.
#include "relay/falling_behind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_run.h"

namespace {

TEST(FallingBehind, AnAnswerIsWholeOrDroppedWhileASessionHasOutputLeftOut)
{
    using relay::BehindStep;
    constexpr size_t kMax = 1000;
    struct Case {
        bool session;
        uint64_t left_out;
        bool output;
        size_t behind, size;
        BehindStep step;
        const char *why;
    };
    const std::vector<Case> cases = {
        {false, 0, true, 900, 100, BehindStep::queue, "a one-shot just at the bound"},
        {false, 0, true, 900, 101, BehindStep::drop, "a one-shot past it"},
        {false, 0, false, 990, 20, BehindStep::drop, "a one-shot past it by a prompt"},
        {true, 0, true, 900, 100, BehindStep::queue, "a session just at the bound"},
        {true, 0, true, 900, 101, BehindStep::leave_out, "a session past it: a gap begins"},
        {true, 0, false, 990, 20, BehindStep::queue, "a session's prompt past it: never left out"},
        {true, 50, true, 501, 10, BehindStep::leave_out, "in a gap, still more than half the bound behind"},
        {true, 50, true, 500, 10, BehindStep::say_left_out_then_queue, "back within half the bound: told, then shown"},
        {true, 50, false, 999, 10, BehindStep::say_left_out_then_queue, "a prompt in a gap: told first"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(relay::behind_step(c.session, c.left_out, c.output, c.behind, c.size, kMax), c.step) << c.why;
}

struct FallenBehind : RelayTest {};

TEST_F(FallenBehind, ASessionBehindItsFloodStaysConnectedAndIsToldExactlyWhatWasLeftOut)
{
    relay = start_relay({"--max-behind", "65536"});
    ASSERT_LT(relay.ended, 0) << read_file(relay.err);
    int session = connect_to(relay.socket);
    ASSERT_EQ(attach_session(session).type, relay::kPrompt);
    // Far more than the bound, while the session reads nothing.
    constexpr int kLines = 100000;
    send_frame(session, relay::kCommand, "flood 0 " + std::to_string(kLines));
    ASSERT_TRUE(wait_until([&] { return read_file(relay.log).find(" end ") != std::string::npos; }, 60000));
    std::string printed;
    for (int n = 0; n < kLines; ++n)
        printed += "flood " + std::to_string(n) + "\n";
    std::string shown;
    uint64_t left_out = 0;
    size_t notices = 0;
    for (Frame frame = read_frame(session); frame.type != relay::kPrompt; frame = read_frame(session)) {
        ASSERT_NE(frame.type, 0) << "the session's connection ended after " << shown.size() << " bytes";
        ASSERT_NE(frame.type, relay::kMessage) << frame.payload;
        if (frame.type == relay::kOutput) {
            shown += frame.payload;
        } else if (frame.type == relay::kNotice) {
            ASSERT_NE(frame.payload.find(" bytes of output left out here: this session fell more than 65536 bytes "
                                         "behind"),
                      std::string::npos)
                << frame.payload;
            left_out += std::stoull(frame.payload);
            ++notices;
        }
    }
    EXPECT_GE(notices, 1u);
    EXPECT_EQ(shown.size() + left_out, printed.size());
    // What it was shown came in the order printed: its first bytes are the flood's first.
    EXPECT_EQ(shown.substr(0, 1000), printed.substr(0, 1000));
    // Still connected, and the next command is answered whole.
    send_frame(session, relay::kCommand, "echo after");
    EXPECT_EQ(read_response(session), "after\n");
    const std::string log = read_log(relay.log);
    EXPECT_NE(log.find("relay: left out "), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("disconnected: more than"), std::string::npos);
    close(session);
    EXPECT_EQ(stop_relay(relay), 0);
}

} // namespace
