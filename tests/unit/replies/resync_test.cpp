// Keeping step with a unit that answers in order: each reply goes to the earliest waiting request
// it can belong to; after a time-out, or a reply that cannot be trusted, the replies before a
// marker's are dropped, and a late reply is never handed to another request.
#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <chrono>
#include <map>
#include <thread>

#include "connection/MessageList.h"
#include "connection/ReplyFeeder.h"
#include "connection/exchange/Request.h"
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
        Reply,    // the unit's reply to `reg`, carrying `value`
        Marker,   // the unit's reply to the marker listed `value`-th (-1: the last one)
        Corrupt,  // the same with a bad CRC
        Begin,    // the first bytes of such a reply...
        Rest,     // ... and the rest of it
        Unlist,   // `name` is unlisted, as a blocking caller leaves with its outcome
        Cut,      // a read of `reg` is listed as `name`, and its write times out mid-frame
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
Step Cut(char name, uint16_t reg) {
    return {Step::Cut, name, reg};
}
Step Unlist(char name) {
    return {Step::Unlist, name};
}
Step Marker(int i) {
    return {Step::Marker, 0, 0, static_cast<uint16_t>(i)};
}
const Step kTimeOut{Step::TimeOut};
const Step kMarker{Step::Marker, 0, 0, 0xFFFF};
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

    // Queues a request as a caller does; the sender writes it at once in step, and out of step
    // holds it behind a marker.
    std::shared_ptr<Message> Sent(uint16_t reg, bool read = true) {
        auto m = std::make_shared<Message>(read ? ReadRequest(17, reg, 2)
                                                : WriteRequest(17, reg, {0x34, 0x12}));
        held.push_back(m);
        Pump();
        return m;
    }
    // The sender's turn: writes what may be written, or the marker that is due.
    void Pump() {
        while (!held.empty()) {
            if (list.MayWrite(1h, events)) {
                const auto m = held.front();
                held.pop_front();
                m->MarkSendTime();
                m->SetStatus(Message::SENT);
                list.Append(m);
                continue;
            }
            if (auto marker = list.MarkerToSend(*held.front(), 1h)) markers.push_back(marker);
            return;
        }
    }
    // One parser turn over the bytes that came: feed, then drop what nothing took.
    bool Feed(std::deque<uint8_t> bytes) {
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        const bool finished = list.Feed(pending, events, stray);
        stray.Settle(pending, false, events);
        Pump();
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
            for (const auto& m : markers)
                waiting = waiting || m->GetStatus() == Message::SENT ||
                          m->GetStatus() == Message::RX_PARTIAL;
            if (!waiting || std::chrono::steady_clock::now() > end) {
                Pump();
                return;
            }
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
                case Step::Marker: {
                    const auto& m = s.value == 0xFFFF ? markers.back() : markers.at(s.value);
                    const auto& f = m->GetFrameBytes();
                    std::vector<uint8_t> r = {0x02, 0x41, 0x00, f[3], f[4], f[5], f[6]};
                    r.resize(r.size() + (f[3] | (f[4] << 8)), 0);
                    const uint16_t crc = Crc16::Of(r.data(), r.size());
                    r.push_back(static_cast<uint8_t>(crc & 0xFF));
                    r.push_back(static_cast<uint8_t>(crc >> 8));
                    Feed({r.begin(), r.end()});
                    break;
                }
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
                case Step::Cut: {
                    const auto m = Sent(s.reg);
                    named[s.name] = m;
                    m->SetStatus(Message::TIMEOUT_ON_SEND);
                    list.WriteTimedOut(*m, events);
                    break;
                }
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
    std::vector<std::shared_ptr<Message>> markers;
    std::deque<std::shared_ptr<Message>> held;  // queued, not written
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
        } else if (o.status == Message::RX_ERROR_INVALID) {
            EXPECT_EQ(EventsOf(m), std::vector<int>{MessageEvent::ResponseInvalid});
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
constexpr auto INVALID = Message::RX_ERROR_INVALID;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyRule,
    ::testing::Values(
        // Two reads time out while the unit stalls; a write and a read of the first register
        // follow, behind a marker; then the unit answers all five in order.
        RuleCase{"StalledRunAnsweredInOrder",
                 {Read('a', 1), Read('b', 2), kTimeOut, Write('c', 3), Read('d', 1),
                  Reply(1, 0x1111), Reply(2, 0x2222), kMarker, Reply(3), Reply(1, 0x1112)},
                 {{'a', TIMEOUT}, {'b', TIMEOUT}, {'c', OK}, {'d', OK, 0x1112}}},
        // In step, a reply only a later request can have drawn shows the earlier one was lost:
        // it costs that request alone.
        RuleCase{"LostReplyCostsItsRequestAlone",
                 {Read('a', 1), Read('b', 2), Read('c', 3), Reply(2, 0x22), Reply(3, 0x33)},
                 {{'a', TIMEOUT}, {'b', OK, 0x22}, {'c', OK, 0x33}}},
        // Three reads whose replies never came, then a read of the register the last one
        // read; the last one's reply comes late, ahead of the marker's.
        RuleCase{
            "LateReplyAfterTwoLostOnes",
            {Read('a', 1), Read('b', 2), Read('c', 3), kTimeOut, Read('d', 3), Read('e', 1),
             Reply(3, 0x0333), kMarker, Reply(3, 0x1333), Reply(1, 0x1111)},
            {{'a', TIMEOUT}, {'b', TIMEOUT}, {'c', TIMEOUT}, {'d', OK, 0x1333}, {'e', OK, 0x1111}}},
        // A poll loop reading one register: the poll after a lost one goes behind a marker and
        // gets its own answer.
        RuleCase{"PollLoopLosesOnePollForOneLostReply",
                 {Read('a', 5), kTimeOut, Read('b', 5), kMarker, Reply(5, 2), Read('c', 5),
                  Reply(5, 3)},
                 {{'a', TIMEOUT}, {'b', OK, 2}, {'c', OK, 3}}},
        RuleCase{"PollLoopAfterTwoLostAndOneLate",
                 {Read('a', 5), Read('b', 5), Read('c', 5), kTimeOut, Read('d', 5), Reply(5, 3),
                  kMarker, Reply(5, 4), Read('e', 5), Reply(5, 5)},
                 {{'a', TIMEOUT}, {'b', TIMEOUT}, {'c', TIMEOUT}, {'d', OK, 4}, {'e', OK, 5}}},
        // A unit slower than the time-out: the poll and the first marker are answered after
        // they timed out. The first marker's reply settles, and the second one's, late, goes to
        // no poll.
        RuleCase{"UnitAlwaysLate",
                 {Read('a', 7), kTimeOut, Read('b', 7), Reply(7, 1), kTimeOut, Marker(0),
                  Marker(1), Reply(7, 2)},
                 {{'a', TIMEOUT}, {'b', OK, 2}}},
        // The first marker is answered after its time-out, while the second, of the form a
        // request waiting behind it asks, is on its way: only the second one's reply settles, so
        // the request never takes it. Also with the second marker lost, and with the first
        // marker's reply sent twice.
        RuleCase{"EarlierMarkersLateReplySettlesNothing",
                 {Read('a', 1), kTimeOut, Read('b', 5), kTimeOut, Marker(0), Marker(1),
                  Reply(5, 0x55)},
                 {{'a', TIMEOUT}, {'b', OK, 0x55}}},
        RuleCase{"EarlierMarkersLateReplyThenTheLastOneLost",
                 {Read('a', 1), kTimeOut, Write('c', 5), Read('b', 5), kTimeOut, Marker(0),
                  kTimeOut, Marker(2), Reply(5), Reply(5, 0x55)},
                 {{'a', TIMEOUT}, {'c', OK}, {'b', OK, 0x55}}},
        RuleCase{"EarlierMarkersReplyTwiceSettlesNothing",
                 {Read('a', 1), kTimeOut, Read('b', 5), kTimeOut, Marker(0), Marker(0),
                  Marker(1), Reply(5, 0x55)},
                 {{'a', TIMEOUT}, {'b', OK, 0x55}}},
        // A poll of a marker's register fails with the list going out of step: a reply of its
        // form is its late one, not the marker's, and settles nothing.
        RuleCase{"LateReplyOfTheMarkersForm",
                 {Read('a', 0), Read('z', 5), kTimeOut, Read('b', 7), Reply(0, 1), Reply(5, 1),
                  kMarker, Reply(7, 2)},
                 {{'a', TIMEOUT}, {'z', TIMEOUT}, {'b', OK, 2}}},
        // The marker's reply lost: the requests wait for the next marker, of another form.
        RuleCase{"LostMarkerReplyCostsTheRequestsBehindIt",
                 {Read('a', 1), kTimeOut, Write('c', 3), Read('d', 1), kTimeOut, Marker(1),
                  Reply(3), Reply(1, 0x0d), Read('e', 1), Reply(1, 0x0e)},
                 {{'a', TIMEOUT}, {'c', OK}, {'d', OK, 0x0d}, {'e', OK, 0x0e}}},
        // Two faults: a late reply after the marker went out, and the marker's reply lost, with
        // a read of the marker's form waiting behind. The late reply settles nothing.
        RuleCase{"LateReplyAndLostMarker",
                 {Read('a', 1), kTimeOut, Read('c', 1), Read('b', 0), Reply(1, 0x0a), kTimeOut,
                  Marker(1), Reply(1, 0x0c), Reply(0, 0x0b)},
                 {{'a', TIMEOUT}, {'c', OK, 0x0c}, {'b', OK, 0x0b}}},
        // A copy of the marker's reply is dropped, also with a read of its register waiting.
        RuleCase{"CopyOfTheMarkersReplyIsDropped",
                 {Read('a', 1), kTimeOut, Read('b', 1), kMarker, kMarker, Read('c', 0),
                  Reply(1, 0x0b), Reply(0, 0x0c)},
                 {{'a', TIMEOUT}, {'b', OK, 0x0b}, {'c', OK, 0x0c}},
                 1},
        // A poll whose write timed out mid-frame, finished by the driver and answered late:
        // the answer is dropped, not handed to the next poll, which waits for a marker; the
        // poll in flight before it fails, as at a receive time-out.
        RuleCase{"ReplyToAWriteThatTimedOut",
                 {Read('a', 7), Cut('b', 7), Read('c', 7), Reply(7, 1), Reply(7, 2), kMarker,
                  Reply(7, 3)},
                 {{'a', TIMEOUT}, {'b', Message::TIMEOUT_ON_SEND}, {'c', OK, 3}}},
        // The same with a poll of a marker's register: the marker takes another form.
        RuleCase{"ReplyToAWriteThatTimedOutOfAMarkersForm",
                 {Cut('a', 0), Read('c', 0), Reply(0, 1), kMarker, Reply(0, 3)},
                 {{'a', Message::TIMEOUT_ON_SEND}, {'c', OK, 3}}},
        // Pipelined polls: a reply that the earliest waiting poll can have drawn is its own.
        RuleCase{"PipelinedPollsStayInStep",
                 {Read('a', 5), Read('b', 5), Reply(5, 2), Read('c', 5), Reply(5, 3)},
                 {{'a', OK, 2}, {'b', OK, 3}, {'c', WAITING}}},
        // A late reply of a blocking exchange, unlisted as soon as it timed out.
        RuleCase{"LateReplyOfAnUnlistedRequest",
                 {Read('a', 1), kTimeOut, Unlist('a'), Read('b', 1), Reply(1, 0x0111), kMarker,
                  Reply(1, 0x1111)},
                 {{'a', TIMEOUT}, {'b', OK, 0x1111}}},
        // The same while no request waits.
        RuleCase{"LateReplyWhileNothingWaits",
                 {Read('a', 1), kTimeOut, Reply(1, 0x0111), Read('b', 1), kMarker,
                  Reply(1, 0x1111)},
                 {{'a', TIMEOUT}, {'b', OK, 0x1111}}},
        RuleCase{"LateReplySplitAcrossItsTimeOut",
                 {Read('a', 1), Begin(1, 0x0111), kTimeOut, Read('b', 1), kRest, kMarker,
                  Reply(1, 0x1111)},
                 {{'a', TIMEOUT}, {'b', OK, 0x1111}}},
        RuleCase{"LateReplySplitAroundTheNextRequest",
                 {Read('a', 1), kTimeOut, Begin(1, 0x0111), Read('b', 1), kRest, kMarker,
                  Reply(1, 0x1111)},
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
        // A late reply and its copy are both dropped before the marker's reply.
        RuleCase{"CopyOfALateReplyIsDropped",
                 {Read('a', 1), Read('b', 1), kTimeOut, Read('c', 1), Reply(1, 1), Reply(1, 1),
                  Reply(1, 2), kMarker, Reply(1, 3)},
                 {{'a', TIMEOUT}, {'b', TIMEOUT}, {'c', OK, 3}}},
        // A like request whose own reply carries the same bytes as the late one.
        RuleCase{"LikeReplyWithTheLateOnesBytes",
                 {Write('a', 3), kTimeOut, Write('b', 3), Reply(3), kMarker, Reply(3)},
                 {{'a', TIMEOUT}, {'b', OK}}},
        // Two registers polled in turn, one poll's reply lost: the other register's next reply
        // asks what the last one asked but carries its own value, so it is no copy; it shows the
        // lost poll will never be answered.
        RuleCase{"InterleavedPollsLoseOnlyTheLostPoll",
                 {Read('a', 1), Reply(1, 1), Read('b', 2), Reply(2, 2), Read('c', 1),
                  Read('d', 2), Reply(2, 0x22), Read('e', 1), Reply(1, 0x11)},
                 {{'c', TIMEOUT}, {'d', OK, 0x22}, {'e', OK, 0x11}}},
        // A reply no waiting request can take shows the replies are not understood: the
        // requests in flight fail.
        RuleCase{"StrayReplyPutsTheRepliesOutOfStep",
                 {Read('a', 1), Read('b', 2), Reply(9), Reply(1, 0x11), Read('c', 1), kMarker,
                  Reply(1, 0x12)},
                 {{'a', TIMEOUT}, {'b', TIMEOUT}, {'c', OK, 0x12}},
                 1},
        // A bad CRC says nothing about whose reply it is, nor whether the one expected still
        // comes: the requests in flight fail, and a marker brings the next in step...
        RuleCase{"BadCrcPutsTheRepliesOutOfStep",
                 {Read('a', 1), Read('b', 2), Corrupt(2), Reply(1, 0x11), Reply(2, 0x22),
                  Read('c', 1), kMarker, Reply(1, 0x33)},
                 {{'a', TIMEOUT}, {'b', TIMEOUT}, {'c', OK, 0x33}},
                 1},
        // ... unless its header names the earliest request, which fails as invalid...
        RuleCase{"BadCrcOfTheEarliestRequest",
                 {Read('a', 1), Read('b', 2), Corrupt(1), Reply(2, 0x22)},
                 {{'a', INVALID}, {'b', OK, 0x22}}},
        // ... and out of step it is dropped like any reply before the marker's.
        RuleCase{"BadCrcOutOfStep",
                 {Read('a', 1), kTimeOut, Read('b', 1), Corrupt(1), kMarker, Reply(1, 0x11)},
                 {{'a', TIMEOUT}, {'b', OK, 0x11}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Thousands of requests time out; their late replies, then the marker's, then the answers to a
// write and two reads come: everything after the marker's reply is in step, and at most one
// marker is in flight.
TEST_F(Resync, ThousandsOfLateRepliesThenInStep) {
    constexpr std::size_t n = 5000;
    for (std::size_t i = 0; i < n; ++i) named[static_cast<char>(i % 64)] = Sent(1);
    TimeOutAll(1h);
    const auto w = Sent(3, false);
    const auto b = Sent(2);
    const auto a = Sent(1);
    ASSERT_EQ(markers.size(), 1u);
    for (std::size_t i = 1; i <= n; ++i) Feed(ReplyTo(1, static_cast<uint16_t>(i)));
    // Out of step, they wait unwritten.
    EXPECT_EQ(w->GetStatus(), Message::UNSENT);
    Play({kMarker, Reply(3), Reply(2, 0xB0B), Reply(1, 0xA0A)});
    EXPECT_EQ(w->GetStatusText(), Message::StatusText(Message::RX_OK));
    EXPECT_EQ(b->Response().GetPayload<unsigned short>(), 0xB0B);
    EXPECT_EQ(a->Response().GetPayload<unsigned short>(), 0xA0A);
    EXPECT_EQ(markers.size(), 1u);
    EXPECT_EQ(Unexpected(), 0);
    // The marker raised no event of its own.
    EXPECT_TRUE(EventsOf(markers[0]).empty());
}

}  // namespace
}  // namespace Nyx
