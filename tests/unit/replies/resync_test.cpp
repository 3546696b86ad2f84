// Keeping step with a unit that answers in order: a reply that belongs to a later waiting
// request ends the ones before it, and nothing else moves a reply away from the oldest.
#include <gtest/gtest.h>

#include <boost/log/core.hpp>

#include "connection/MessageList.h"
#include "connection/ReplyFeeder.h"
#include "messages/Crc16.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {
namespace {

// The reply a unit gives to a read of controller register `reg`: acknowledged, ADDR echoed.
std::deque<uint8_t> ReplyTo(uint16_t reg, uint16_t value, bool badCrc = false) {
    std::vector<uint8_t> f = {0x02,
                              0x41,
                              0x00,
                              0x02,
                              0x00,
                              static_cast<uint8_t>(reg & 0xFF),
                              static_cast<uint8_t>(reg >> 8),
                              static_cast<uint8_t>(value & 0xFF),
                              static_cast<uint8_t>(value >> 8)};
    const uint16_t crc = static_cast<uint16_t>(Crc16::Of(f.data(), f.size()) ^ (badCrc ? 1 : 0));
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return {f.begin(), f.end()};
}

class Resync : public ::testing::Test {
  protected:
    void SetUp() override { boost::log::core::get()->set_logging_enabled(false); }

    std::shared_ptr<Message> Sent(uint16_t reg, Message::Status status = Message::SENT) {
        auto m = std::make_shared<Message>(HostReport(17, 0x80, reg));
        m->MarkSendTime();
        m->SetStatus(status);
        list.Append(m);
        return m;
    }
    bool Feed(std::deque<uint8_t> bytes, bool replyMayFollow = false) {
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        return list.Feed(pending, events, stray, replyMayFollow);
    }
    std::vector<std::pair<int, int>> Outcomes() const {
        std::vector<std::pair<int, int>> out;
        for (const auto& e : events.ints)
            if (e.event != MessageEvent::UnexpectedByte) out.emplace_back(e.event, e.param);
        return out;
    }
    int Unexpected() const {
        int n = 0;
        for (const auto& e : events.ints) n += e.event == MessageEvent::UnexpectedByte;
        return n;
    }

    MessageList list;
    StrayBytes stray;
    DeferredEvents events;
    std::deque<uint8_t> pending;
};

// The unit left the first two requests unanswered: the third one's reply ends them as timed
// out, with their events, and the fourth still gets its own.
TEST_F(Resync, LaterRequestsReplyEndsTheUnansweredOnesBeforeIt) {
    const auto a = Sent(1), b = Sent(2), c = Sent(3), d = Sent(4);
    EXPECT_TRUE(Feed(ReplyTo(3, 0x3333)));
    EXPECT_EQ(a->GetStatus(), Message::TIMEOUT_ON_RXCV);
    EXPECT_EQ(b->GetStatus(), Message::TIMEOUT_ON_RXCV);
    EXPECT_FALSE(a->Response().Done());
    EXPECT_EQ(c->GetStatus(), Message::RX_OK);
    EXPECT_EQ(c->Response().GetPayload<unsigned short>(), 0x3333);
    EXPECT_EQ(Outcomes(),
              (std::vector<std::pair<int, int>>{{MessageEvent::ResponseTimeout, a->GetId()},
                                                {MessageEvent::ResponseTimeout, b->GetId()},
                                                {MessageEvent::ResponseOk, c->GetId()}}));
    EXPECT_EQ(Unexpected(), 0);

    events = {};
    Feed(ReplyTo(4, 0x4444));
    EXPECT_EQ(d->GetStatus(), Message::RX_OK);
    EXPECT_EQ(d->Response().GetPayload<unsigned short>(), 0x4444);
}

struct StrayCase {
    const char* name;
    std::vector<uint16_t> answered;  // listed before, in order, with their replies taken
    std::vector<uint16_t> waiting;
    uint16_t replyReg;
    bool badCrc;
    bool answeredUnlisted = false;  // the answered ones left as a blocking caller took them
};
void PrintTo(const StrayCase& c, std::ostream* os) {
    *os << c.name;
}

class StrayReply : public Resync, public ::testing::WithParamInterface<StrayCase> {};

// Replies that must not move the stream: each is dropped with one report, and every waiting
// request keeps waiting for its own.
TEST_P(StrayReply, IsDroppedAndNoRequestEnds) {
    const auto& c = GetParam();
    for (uint16_t reg : c.answered) {
        const auto m = Sent(reg, Message::RX_OK);
        if (c.answeredUnlisted) list.Remove(m->GetId());
    }
    std::vector<std::shared_ptr<Message>> waiting;
    for (uint16_t reg : c.waiting) waiting.push_back(Sent(reg));
    EXPECT_FALSE(Feed(ReplyTo(c.replyReg, 0x5A5A, c.badCrc)));
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(Outcomes().empty());
    EXPECT_EQ(Unexpected(), 1);
    for (const auto& m : waiting) EXPECT_TRUE(IsWaitingStatus(m->GetStatus()));

    // The oldest still takes its own reply next.
    Feed(ReplyTo(c.waiting.front(), 0x1111));
    EXPECT_EQ(waiting.front()->GetStatus(), Message::RX_OK);
    EXPECT_EQ(waiting.front()->Response().GetPayload<unsigned short>(), 0x1111);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrayReply,
    ::testing::Values(
        StrayCase{"AnswersNoWaitingRequest", {}, {1, 2}, 9, false},
        // A copy of the last answer (or its late reply) while a later request asks the same.
        StrayCase{"RepeatsTheLastAnsweredRequest", {7}, {1, 7}, 7, false},
        // The same, where the answered request's caller already took its reply and left.
        StrayCase{"RepeatsAnAnswerAlreadyHandedOver", {3, 7}, {1, 7}, 7, false, true},
        // A bad CRC says nothing about whose reply it is.
        StrayCase{"BadCrcMatchingALaterRequest", {}, {1, 2}, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply may come before the sender has listed the request it answers: it waits for that
// listing (not longer), and is then that request's.
TEST_F(Resync, ReplyForARequestBeingWrittenWaitsForItsListing) {
    const auto a = Sent(1);
    EXPECT_FALSE(Feed(ReplyTo(2, 0x2222), true));
    EXPECT_EQ(pending, ReplyTo(2, 0x2222));
    EXPECT_EQ(a->GetStatus(), Message::RX_PARTIAL);
    // Still being written: it keeps waiting.
    EXPECT_FALSE(Feed({}, true));
    EXPECT_EQ(pending, ReplyTo(2, 0x2222));

    const auto b = Sent(2);
    EXPECT_TRUE(Feed({}, true));
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(a->GetStatus(), Message::TIMEOUT_ON_RXCV);
    EXPECT_EQ(b->GetStatus(), Message::RX_OK);
    EXPECT_EQ(Unexpected(), 0);

    // A stray reply waits for one listing only: once a request is listed that it does not
    // answer, it is dropped although the sender is writing again.
    const auto c = Sent(3);
    Feed(ReplyTo(9, 0x9999), true);
    ASSERT_FALSE(pending.empty());
    Sent(4);
    Feed({}, true);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(c->GetStatus(), Message::RX_PARTIAL);
    EXPECT_EQ(Unexpected(), 1);
}

}  // namespace
}  // namespace Nyx
