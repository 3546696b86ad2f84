// What the parser does with bytes that no waiting message takes.
#include <gtest/gtest.h>

#include <boost/log/core.hpp>

#include "connection/ReplyFeeder.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {
namespace {

class StrayBytesTest : public ::testing::Test {
  protected:
    void SetUp() override { boost::log::core::get()->set_logging_enabled(false); }

    std::deque<uint8_t> Bytes(std::size_t n) {
        std::deque<uint8_t> b;
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i));
        return b;
    }

    StrayBytes stray;
    DeferredEvents events;
};

// With no message listed a pass leaves every byte; settled, none stays to be read by the next
// request, and only the first few are reported.
TEST_F(StrayBytesTest, BytesWithNoTakerAreDroppedAndReportedSparingly) {
    std::list<std::shared_ptr<Message>> none;
    auto bytes = Bytes(100000);
    FeedReplies(bytes, none, events);
    stray.Settle(bytes, false, events);
    EXPECT_TRUE(bytes.empty());
    ASSERT_EQ(events.ints.size(), StrayBytes::kEventsPerTurn);
    EXPECT_EQ(events.ints[0].event, MessageEvent::UnexpectedByte);
    EXPECT_EQ(events.ints[5].param, 5);
}

// While a request is being written its reply may come before it is listed: the bytes wait for
// it, the first of them (where its reply is) up to a bound, whatever the unit streams behind.
TEST_F(StrayBytesTest, BytesForARequestBeingWrittenAreKeptWithinABound) {
    auto small = Bytes(20);
    stray.Settle(small, true, events);
    EXPECT_EQ(small, Bytes(20));
    EXPECT_TRUE(events.ints.empty());

    auto flood = Bytes(100000);
    stray.Settle(flood, true, events);
    EXPECT_EQ(flood, Bytes(StrayBytes::kHeldBytes));
    ASSERT_EQ(events.ints.size(), StrayBytes::kEventsPerTurn);
    EXPECT_EQ(events.ints[0].param, static_cast<int>(static_cast<int8_t>(
                                        static_cast<uint8_t>(StrayBytes::kHeldBytes))));
}

}  // namespace
}  // namespace Nyx
