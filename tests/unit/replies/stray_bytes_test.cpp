// What the parser does with bytes that no waiting message takes, and with bytes that cannot be
// a reply while one waits.
#include <gtest/gtest.h>

#include <boost/log/core.hpp>

#include "connection/MessageList.h"
#include "connection/ReplyFeeder.h"
#include "messages/Crc16.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StrayBytesTest : public ::testing::Test {
  protected:
    void SetUp() override { boost::log::core::get()->set_logging_enabled(false); }

    std::deque<uint8_t> Bytes(std::size_t n) {
        std::deque<uint8_t> b;
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i));
        return b;
    }
    std::size_t Reported() const {
        std::size_t n = 0;
        for (const auto& e : events.ints) n += e.event == MessageEvent::UnexpectedByte;
        return n;
    }

    StrayBytes stray;
    DeferredEvents events;
    const Clock::time_point t0 = Clock::now();
};

// With no message listed a pass leaves every byte; settled, none stays to be read by the next
// request, and only the first few are reported.
TEST_F(StrayBytesTest, BytesWithNoTakerAreDroppedAndReportedSparingly) {
    MessageList none;
    auto bytes = Bytes(100000);
    none.Feed(bytes, events, stray);
    stray.Settle(bytes, false, events, t0);
    EXPECT_TRUE(bytes.empty());
    ASSERT_EQ(events.ints.size(), StrayBytes::kReportsPerWindow);
    EXPECT_EQ(events.ints[0].event, MessageEvent::UnexpectedByte);
    EXPECT_EQ(events.ints[5].param, 5);

    // The allowance is per window of time, not per pass: a flood read in many small pieces is
    // reported no more often.
    for (int i = 0; i < 1000; ++i) {
        auto more = Bytes(10);
        stray.Settle(more, false, events, t0 + 1ms);
    }
    EXPECT_EQ(events.ints.size(), StrayBytes::kReportsPerWindow);
    auto later = Bytes(10);
    stray.Settle(later, false, events, t0 + StrayBytes::kWindow);
    EXPECT_EQ(events.ints.size(), StrayBytes::kReportsPerWindow + 10);
}

// While a request is being written its reply may come before it is listed: the bytes wait for
// it, the first of them (where its reply is) up to a bound, whatever the unit streams behind.
TEST_F(StrayBytesTest, BytesForARequestBeingWrittenAreKeptWithinABound) {
    auto small = Bytes(20);
    stray.Settle(small, true, events, t0);
    EXPECT_EQ(small, Bytes(20));
    EXPECT_TRUE(events.ints.empty());

    auto flood = Bytes(100000);
    stray.Settle(flood, true, events, t0);
    EXPECT_EQ(flood, Bytes(StrayBytes::kHeldBytes));
    ASSERT_EQ(events.ints.size(), StrayBytes::kReportsPerWindow);
    EXPECT_EQ(events.ints[0].param,
              static_cast<int>(static_cast<int8_t>(static_cast<uint8_t>(StrayBytes::kHeldBytes))));
}

// A waiting request in a flood of bytes that cannot start a reply: the whole run goes in one
// step with a bounded number of reports, and the reply behind it is still its own.
TEST_F(StrayBytesTest, FloodBeforeAReplyIsDroppedInOneStep) {
    MessageList list;
    auto m = std::make_shared<Message>(HostReport(17, 0x80, 0x10));
    m->MarkSendTime();
    m->SetStatus(Message::SENT);
    list.Append(m);

    std::deque<uint8_t> bytes(1000000, 0xEE);
    // The reply to register 0x10 with the payload 34 12.
    std::vector<uint8_t> reply = {0x02, 0x41, 0x00, 0x02, 0x00, 0x10, 0x00, 0x34, 0x12};
    const uint16_t crc = Crc16::Of(reply.data(), reply.size());
    reply.push_back(static_cast<uint8_t>(crc & 0xFF));
    reply.push_back(static_cast<uint8_t>(crc >> 8));
    bytes.insert(bytes.end(), reply.begin(), reply.end());

    list.Feed(bytes, events, stray);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(m->GetStatus(), Message::RX_OK);
    EXPECT_EQ(m->Response().GetPayload<unsigned short>(), 0x1234);
    EXPECT_GE(Reported(), 1u);
    EXPECT_LE(Reported(), StrayBytes::kReportsPerWindow);
    EXPECT_EQ(events.ints.front().param, static_cast<int>(static_cast<int8_t>(0xEE)));
}

}  // namespace
}  // namespace Nyx
