// Keeping step with a unit that answers in order: each reply goes to the earliest request still
// owed an answer that it can belong to, a request that already timed out included, and a late
// reply is never handed to another request.
#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <chrono>
#include <map>
#include <thread>

#include "connection/MessageList.h"
#include "connection/ReplyFeeder.h"
#include "messages/Crc16.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {
namespace {

using namespace std::chrono_literals;

// The reply a unit gives to a request on controller register `reg`: acknowledged, ADDR echoed.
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

// One step of a conversation with the unit, as the parser thread sees it.
struct Step {
    enum Op {
        Read,     // a read of `reg` is listed as `name`
        Write,    // a write of `reg` is listed as `name`
        TimeOut,  // every request still waiting times out
        Forget,   // the same, with a free time-out of zero: none of them stays owed
        Reply,    // the unit's reply to `reg`, carrying `value`
        Corrupt,  // the same with a bad CRC
        Begin,    // the first bytes of such a reply...
        Rest,     // ... and the rest of it
        Unlist,   // `name` is unlisted, as a blocking caller leaves with its outcome
    } op;
    char name = 0;
    uint16_t reg = 0;
    uint16_t value = 0;
};
Step Read(char name, uint16_t reg) {
    return {Step::Read, name, reg};
}
Step Write(char name, uint16_t reg) {
    return {Step::Write, name, reg};
}
Step Reply(uint16_t reg, uint16_t value = 0) {
    return {Step::Reply, 0, reg, value};
}
Step Corrupt(uint16_t reg) {
    return {Step::Corrupt, 0, reg};
}
Step Begin(uint16_t reg, uint16_t value) {
    return {Step::Begin, 0, reg, value};
}
Step Unlist(char name) {
    return {Step::Unlist, name};
}
const Step kTimeOut{Step::TimeOut};
const Step kForget{Step::Forget};
const Step kRest{Step::Rest};

// How a request ended: its status, and for RX_OK the value it was handed.
struct Outcome {
    char name;
    Message::Status status;
    uint16_t value = 0;
};

struct RuleCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<Outcome> outcomes;
    int unexpected = 0;  // replies and bytes reported as unexpected
};
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class Resync : public ::testing::Test {
  protected:
    void SetUp() override { boost::log::core::get()->set_logging_enabled(false); }

    std::shared_ptr<Message> Sent(uint16_t reg, bool read = true) {
        HostReport request(17, read ? 0x80 : 0x00, reg);
        if (!read) request.SetPayload(std::vector<uint8_t>{0x34, 0x12});
        auto m = std::make_shared<Message>(request);
        m->MarkSendTime();
        m->SetStatus(Message::SENT);
        list.Append(m);
        return m;
    }
    // One parser turn over the bytes that came: feed, then drop what nothing took.
    bool Feed(std::deque<uint8_t> bytes, bool replyMayFollow = false) {
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        const bool finished = list.Feed(pending, events, stray, replyMayFollow);
        stray.Settle(pending, replyMayFollow, events);
        return finished;
    }
    // Runs time-out passes until every request sent so far has timed out.
    void TimeOutAll(std::chrono::milliseconds freeTimeout) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            list.Expire(0ms, freeTimeout, events);
            bool waiting = false;
            for (const auto& [name, m] : named)
                waiting = waiting || m->GetStatus() == Message::SENT ||
                          m->GetStatus() == Message::RX_PARTIAL;
            if (!waiting || std::chrono::steady_clock::now() > end) return;
            std::this_thread::sleep_for(1ms);
        }
    }
    void Play(const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            switch (s.op) {
                case Step::Read:
                case Step::Write:
                    named[s.name] = Sent(s.reg, s.op == Step::Read);
                    break;
                case Step::TimeOut:
                    TimeOutAll(1h);
                    break;
                case Step::Forget:
                    TimeOutAll(0ms);
                    break;
                case Step::Reply:
                case Step::Corrupt:
                    Feed(ReplyTo(s.reg, s.value, s.op == Step::Corrupt));
                    break;
                case Step::Begin: {
                    auto frame = ReplyTo(s.reg, s.value);
                    rest.assign(frame.begin() + 4, frame.end());
                    frame.resize(4);
                    Feed(frame);
                    break;
                }
                case Step::Rest:
                    Feed(rest);
                    break;
                case Step::Unlist:
                    list.Remove(named.at(s.name)->GetId());
                    break;
            }
        }
    }
    // The outcome events of one message, in order.
    std::vector<int> EventsOf(const std::shared_ptr<Message>& m) const {
        std::vector<int> out;
        for (const auto& e : events.ints)
            if (e.event != MessageEvent::UnexpectedByte && e.param == m->GetId())
                out.push_back(e.event);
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
    std::deque<uint8_t> rest;
    std::map<char, std::shared_ptr<Message>> named;
};

class ReplyRule : public Resync, public ::testing::WithParamInterface<RuleCase> {};

// Each request ends once, with the reply the unit gave it or with its time-out; a late reply
// is dropped as the late one it is and never reaches another request.
TEST_P(ReplyRule, EachRequestGetsItsOwnReplyOrNone) {
    const RuleCase& c = GetParam();
    Play(c.steps);
    for (const Outcome& o : c.outcomes) {
        SCOPED_TRACE(std::string("request ") + o.name);
        const auto& m = named.at(o.name);
        EXPECT_EQ(m->GetStatusText(), Message::StatusText(o.status));
        if (o.status == Message::RX_OK) {
            EXPECT_EQ(EventsOf(m), std::vector<int>{MessageEvent::ResponseOk});
            EXPECT_EQ(m->Response().GetPayload<unsigned short>(), o.value);
        } else if (o.status == Message::TIMEOUT_ON_RXCV) {
            EXPECT_EQ(EventsOf(m), std::vector<int>{MessageEvent::ResponseTimeout});
            EXPECT_FALSE(m->Response().Done());
        } else {
            EXPECT_TRUE(EventsOf(m).empty());
        }
    }
    EXPECT_EQ(Unexpected(), c.unexpected);
    EXPECT_TRUE(pending.empty());
}

constexpr auto OK = Message::RX_OK;
constexpr auto TIMEOUT = Message::TIMEOUT_ON_RXCV;
constexpr auto WAITING = Message::SENT;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyRule,
    ::testing::Values(
        // Two reads time out while the unit stalls; a write and a read of the first register
        // follow; then the unit answers all four in order.
        RuleCase{"StalledRunAnsweredInOrder",
                 {Read('a', 1), Read('b', 2), kTimeOut, Write('c', 3), Read('d', 1),
                  Reply(1, 0x1111), Reply(2, 0x2222), Reply(3), Reply(1, 0x1112)},
                 {{'a', TIMEOUT}, {'b', TIMEOUT}, {'c', OK}, {'d', OK, 0x1112}}},
        // A reply only a later request can have drawn shows the earlier one was lost, waiting
        // or timed out: it costs that request alone.
        RuleCase{"LostReplyCostsItsRequestAlone",
                 {Read('a', 1), Read('b', 2), Read('c', 3), Reply(2, 0x22), Reply(3, 0x33)},
                 {{'a', TIMEOUT}, {'b', OK, 0x22}, {'c', OK, 0x33}}},
        RuleCase{
            "PassedRequestIsNoLongerOwed",
            {Read('a', 1), kTimeOut, Read('b', 2), Read('c', 1), Reply(2, 0x22), Reply(1, 0x11)},
            {{'a', TIMEOUT}, {'b', OK, 0x22}, {'c', OK, 0x11}}},
        // Three reads whose replies never came, then a read of the register the last one
        // read; the last one's reply comes late, ahead of the new read's.
        RuleCase{
            "LateReplyAfterTwoLostOnes",
            {Read('a', 1), Read('b', 2), Read('c', 3), kTimeOut, Read('d', 3), Read('e', 1),
             Reply(3, 0x0333), Reply(3, 0x1333), Reply(1, 0x1111)},
            {{'a', TIMEOUT}, {'b', TIMEOUT}, {'c', TIMEOUT}, {'d', OK, 0x1333}, {'e', OK, 0x1111}}},
        // A poll loop reading one register, or a request tried again after a time-out: the
        // reply that follows a lost one is taken for the late reply of the lost request, until
        // its own request's time-out shows it was that one's. The lost reply costs its poll
        // alone, and the next poll gets its answer at its time-out.
        RuleCase{"PollLoopLosesOnePollForOneLostReply",
                 {Read('a', 5), kTimeOut, Read('b', 5), Reply(5, 2), kTimeOut, Read('c', 5),
                  Reply(5, 3), Read('d', 5), Reply(5, 4)},
                 {{'a', TIMEOUT}, {'b', OK, 2}, {'c', OK, 3}, {'d', OK, 4}}},
        // Polls 1 and 2 lost and poll 3's reply late: the late reply and the next poll's are
        // taken for the lost polls' until that poll's time-out; no later poll is owed anything.
        RuleCase{"PollLoopAfterTwoLostAndOneLate",
                 {Read('a', 5), Read('b', 5), Read('c', 5), kTimeOut, Read('d', 5), Reply(5, 3),
                  Reply(5, 4), kTimeOut, Read('e', 5), Reply(5, 5)},
                 {{'a', TIMEOUT}, {'b', TIMEOUT}, {'c', TIMEOUT}, {'d', OK, 4}, {'e', OK, 5}}},
        // With another request waiting between, the reply would be the later one's only if
        // that one's were lost as well: it stays the owed request's late reply.
        RuleCase{"NothingKeptPastAnotherWaitingRequest",
                 {Read('a', 1), kTimeOut, Write('c', 3), Read('d', 1), Reply(1, 0x0111), kTimeOut},
                 {{'a', TIMEOUT}, {'c', TIMEOUT}, {'d', TIMEOUT}}},
        // A later request's reply shows the same: the one dropped as late was its own.
        RuleCase{
            "ReplyKeptForARequestALaterReplyPasses",
            {Read('a', 1), kTimeOut, Read('b', 1), Read('c', 2), Reply(1, 0x11), Reply(2, 0x22)},
            {{'a', TIMEOUT}, {'b', OK, 0x11}, {'c', OK, 0x22}}},
        // Pipelined polls: a reply that the earliest waiting poll can have drawn is its own.
        RuleCase{"PipelinedPollsStayInStep",
                 {Read('a', 5), Read('b', 5), Reply(5, 2), Read('c', 5), Reply(5, 3)},
                 {{'a', OK, 2}, {'b', OK, 3}, {'c', WAITING}}},
        // A late reply of a blocking exchange, unlisted as soon as it timed out.
        RuleCase{
            "LateReplyOfAnUnlistedRequest",
            {Read('a', 1), kTimeOut, Unlist('a'), Read('b', 1), Reply(1, 0x0111), Reply(1, 0x1111)},
            {{'a', TIMEOUT}, {'b', OK, 0x1111}}},
        // The same while no request waits.
        RuleCase{"LateReplyWhileNothingWaits",
                 {Read('a', 1), kTimeOut, Reply(1, 0x0111), Read('b', 1), Reply(1, 0x1111)},
                 {{'a', TIMEOUT}, {'b', OK, 0x1111}}},
        RuleCase{"LateReplySplitAcrossItsTimeOut",
                 {Read('a', 1), Begin(1, 0x0111), kTimeOut, Read('b', 1), kRest, Reply(1, 0x1111)},
                 {{'a', TIMEOUT}, {'b', OK, 0x1111}}},
        RuleCase{"LateReplySplitAroundTheNextRequest",
                 {Read('a', 1), kTimeOut, Begin(1, 0x0111), Read('b', 1), kRest, Reply(1, 0x1111)},
                 {{'a', TIMEOUT}, {'b', OK, 0x1111}}},
        // Owed for a bounded time only: past it, the reply is the waiting request's.
        RuleCase{"NotOwedPastItsTime",
                 {Read('a', 1), kForget, Read('b', 1), Reply(1, 0x1111)},
                 {{'a', TIMEOUT}, {'b', OK, 0x1111}}},
        // A unit that sends a reply twice: the copy is dropped, even while a later request
        // asks the same, and also once the request it answered was unlisted.
        RuleCase{"RepeatedReplyIsDropped",
                 {Read('a', 7), Read('b', 1), Read('c', 7), Reply(7, 0x77), Reply(7, 0x77),
                  Reply(1, 0x11), Reply(7, 0x78)},
                 {{'a', OK, 0x77}, {'b', OK, 0x11}, {'c', OK, 0x78}},
                 1},
        RuleCase{"RepeatOfAnAnswerAlreadyHandedOver",
                 {Read('a', 7), Reply(7, 0x77), Unlist('a'), Read('b', 1), Read('c', 7),
                  Reply(7, 0x77), Reply(1, 0x11), Reply(7, 0x78)},
                 {{'b', OK, 0x11}, {'c', OK, 0x78}},
                 1},
        // A repeat comes at once: once a request after the one it would repeat has timed out,
        // a reply asking what that one asked is the next like request's.
        RuleCase{"NoRepeatAfterATimeOut",
                 {Read('a', 7), Reply(7, 0x77), Read('b', 1), kTimeOut, Read('c', 7),
                  Reply(7, 0x78), Read('d', 7), Reply(7, 0x79)},
                 {{'b', TIMEOUT}, {'c', OK, 0x78}, {'d', OK, 0x79}}},
        // A late reply and its copy leave together once a stall ends: the copy is told by its
        // bytes, so it is neither handed to a like request waiting behind nor taken for the next
        // owed request's late reply.
        RuleCase{"CopyOfALateReplyIsDropped",
                 {Read('a', 1), kTimeOut, Read('b', 1), Reply(1, 0x11), Reply(1, 0x11),
                  Reply(1, 0x12)},
                 {{'a', TIMEOUT}, {'b', OK, 0x12}},
                 1},
        RuleCase{"CopyOfALateReplyTakesNoOwedTurn",
                 {Read('a', 1), Read('b', 1), kTimeOut, Read('c', 1), Reply(1, 1), Reply(1, 1),
                  Reply(1, 2), Reply(1, 3)},
                 {{'a', TIMEOUT}, {'b', TIMEOUT}, {'c', OK, 3}},
                 1},
        // What it costs: a like request whose own reply carries the same bytes as the late one
        // takes them at its time-out.
        RuleCase{"LikeReplyWithTheLateOnesBytesComesAtItsTimeOut",
                 {Write('a', 3), kTimeOut, Write('b', 3), Reply(3), Reply(3), kTimeOut},
                 {{'a', TIMEOUT}, {'b', OK}},
                 1},
        // A copy leaves with its original: the same bytes a receive time-out later are an
        // answer.
        RuleCase{"SameBytesLaterAreNoCopy",
                 {Read('a', 1), kTimeOut, Reply(1, 0x11), kTimeOut, Read('b', 1), Reply(1, 0x11)},
                 {{'a', TIMEOUT}, {'b', OK, 0x11}}},
        // Two registers polled in turn, one poll's reply lost: the other register's next reply
        // asks what the last one asked but carries its own value, so it is no copy; it shows the
        // lost poll will never be answered.
        RuleCase{"InterleavedPollsLoseOnlyTheLostPoll",
                 {Read('a', 1), Reply(1, 1), Read('b', 2), Reply(2, 2), Read('c', 1),
                  Read('d', 2), Reply(2, 0x22), Read('e', 1), Reply(1, 0x11)},
                 {{'c', TIMEOUT}, {'d', OK, 0x22}, {'e', OK, 0x11}}},
        // What answers no request is dropped, and every request keeps waiting.
        RuleCase{"StrayReplyEndsNothing",
                 {Read('a', 1), Read('b', 2), Reply(9), Reply(1, 0x11)},
                 {{'a', OK, 0x11}, {'b', WAITING}},
                 1},
        // A bad CRC says nothing about whose reply it is: it passes no request...
        RuleCase{"BadCrcPassesNoRequest",
                 {Read('a', 1), Read('b', 2), Corrupt(2), Reply(1, 0x11), Reply(2, 0x22)},
                 {{'a', OK, 0x11}, {'b', OK, 0x22}},
                 1},
        // ... and while a request is owed it is taken for that one's late reply.
        RuleCase{"BadCrcWhileARequestIsOwed",
                 {Read('a', 1), kTimeOut, Read('b', 1), Corrupt(1), Reply(1, 0x11)},
                 {{'a', TIMEOUT}, {'b', OK, 0x11}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply may come before the sender has listed the request it answers: it waits for that
// listing (not longer), and is then that request's.
TEST_F(Resync, ReplyForARequestBeingWrittenWaitsForItsListing) {
    const auto a = Sent(1);
    Feed(ReplyTo(2, 0x2222), true);
    EXPECT_EQ(pending, ReplyTo(2, 0x2222));
    EXPECT_EQ(a->GetStatus(), Message::RX_PARTIAL);
    // Still being written: it keeps waiting.
    Feed({}, true);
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

// More requests time out than are tracked one by one: the replies of the untracked ones, the
// earliest, still come first, and none of them reaches a request asked after them.
TEST_F(Resync, LateRepliesBeyondTheTrackedBoundReachNoLaterRequest) {
    const std::size_t n = MessageList::kOwedBound + 6;
    for (std::size_t i = 0; i < n; ++i) named[static_cast<char>(i % 64)] = Sent(1);
    TimeOutAll(1h);
    const auto x = Sent(1);
    for (std::size_t i = 1; i <= n; ++i) Feed(ReplyTo(1, static_cast<uint16_t>(i)));
    EXPECT_TRUE(IsWaitingStatus(x->GetStatus()));
    Feed(ReplyTo(1, 0xFFFF));
    EXPECT_EQ(x->GetStatusText(), Message::StatusText(Message::RX_OK));
    EXPECT_EQ(x->Response().GetPayload<unsigned short>(), 0xFFFF);
    EXPECT_EQ(Unexpected(), 0);
}

}  // namespace
}  // namespace Nyx
