// The indexed message list: time-outs and freeing found without walking every message must
// still reach every message they are due for.
#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "connection/MessageList.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {
namespace {

using namespace std::chrono_literals;

class MessageListTest : public ::testing::Test {
  protected:
    void SetUp() override { boost::log::core::get()->set_logging_enabled(false); }

    std::shared_ptr<Message> List(Message::Status status) {
        auto m = std::make_shared<Message>(HostReport(17, 0x80, 1));
        m->MarkSendTime();
        m->SetStatus(status);
        list.Append(m);
        return m;
    }

    // Runs passes until `done` holds; bounded generously, since the time-outs run on the clock.
    template <class F>
    bool ExpireUntil(std::chrono::milliseconds receive, std::chrono::milliseconds free, F done) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            list.Expire(receive, free, events);
            if (done()) return true;
            std::this_thread::yield();
        }
        return false;
    }

    MessageList list;
    DeferredEvents events;
};

// A finished message is freed when its own time-out has passed, even behind a message that
// still waits, and so is one that finished outside the passes.
TEST_F(MessageListTest, FinishedMessagesAreFreedWhereverTheyAreListed) {
    const auto waiting = List(Message::SENT);
    const auto failed = List(Message::SEND_ERROR);
    const auto interrupt = List(Message::INTERRUPT);
    const auto late = List(Message::SENT);
    list.All();
    late->SetStatus(Message::CANCELLED);

    ASSERT_TRUE(ExpireUntil(1h, 0ms, [&] { return !list.Find(failed->GetId()); }));
    ASSERT_TRUE(ExpireUntil(1h, 0ms, [&] { return !list.Find(late->GetId()); }));
    EXPECT_EQ(list.Find(waiting->GetId()), waiting);
    EXPECT_EQ(list.Find(interrupt->GetId()), interrupt);
    EXPECT_EQ(list.Size(), 2u);
    EXPECT_TRUE(events.ints.empty());

    list.Clear();
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_FALSE(list.Find(waiting->GetId()));
}

// Unlisting messages early (blocking exchanges) drops their entries among those waiting to be
// freed without losing the entry of a message still listed, which is freed on its own time.
TEST_F(MessageListTest, UnlistedMessagesLeaveTheOthersFreeingIntact) {
    const auto kept = List(Message::RX_OK);
    std::vector<int> unlisted;
    for (int i = 0; i < 300; ++i) unlisted.push_back(List(Message::RX_OK)->GetId());
    const auto later = List(Message::TIMEOUT_ON_RXCV);
    for (int id : unlisted) list.Remove(id);
    list.Remove(unlisted.front());  // already gone: nothing happens

    EXPECT_EQ(list.Size(), 2u);
    for (int id : unlisted) EXPECT_FALSE(list.Find(id));
    list.Expire(1h, 1h, events);
    EXPECT_EQ(list.Size(), 2u);
    ASSERT_TRUE(ExpireUntil(1h, 0ms, [&] { return list.Size() == 0; }));
    EXPECT_FALSE(list.Find(kept->GetId()));
    EXPECT_FALSE(list.Find(later->GetId()));
}

// Receive time-outs come oldest first, pass over interrupt messages, and leave a message that
// finished meanwhile alone; the timed-out messages stay listed until their free time-out.
TEST_F(MessageListTest, ReceiveTimeOutsComeInListingOrder) {
    const auto first = List(Message::SENT);
    const auto interrupt = List(Message::INTERRUPT);
    const auto done = List(Message::SENT);
    done->SetStatus(Message::RX_OK);
    const auto partial = List(Message::RX_PARTIAL);

    ASSERT_TRUE(ExpireUntil(0ms, 1h, [&] { return events.ints.size() >= 2; }));
    ASSERT_EQ(events.ints.size(), 2u);
    EXPECT_EQ(events.ints[0].event, MessageEvent::ResponseTimeout);
    EXPECT_EQ(events.ints[0].param, first->GetId());
    EXPECT_EQ(events.ints[1].param, partial->GetId());
    EXPECT_EQ(first->GetStatus(), Message::TIMEOUT_ON_RXCV);
    EXPECT_EQ(interrupt->GetStatus(), Message::INTERRUPT);
    EXPECT_EQ(done->GetStatus(), Message::RX_OK);
    EXPECT_EQ(list.Size(), 4u);
    ASSERT_TRUE(ExpireUntil(0ms, 0ms, [&] { return list.Size() == 1; }));
    EXPECT_EQ(list.Find(interrupt->GetId()), interrupt);
}

// A message within its receive time-out ends the search: everything listed after it is younger.
TEST_F(MessageListTest, AYoungMessageIsNotTimedOut) {
    const auto young = List(Message::SENT);
    list.Expire(1h, 0ms, events);
    EXPECT_EQ(young->GetStatus(), Message::SENT);
    EXPECT_TRUE(events.ints.empty());
}

}  // namespace
}  // namespace Nyx
