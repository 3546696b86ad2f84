// Late replies through the connection core against the simulated unit: a unit that stalls and
// then answers its backlog in order, and one that loses a reply, each request ending with its
// own reply or with its time-out. After a time-out the connection writes only a marker (a read of
// controller register 0 or 5) while its next requests wait; the requests a test counts leave it
// out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Outcomes.h"
#include "common/UnitOnLink.h"
#include "connection/exchange/Request.h"
#include "nyx/messages/DeviceReport.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Fault;

constexpr int kReceiveMs = 500;
// Long enough that a request stays owed for the whole of a test.
constexpr int kFreeMs = 60000;

HostReport ReadController(uint16_t reg) {
    return ReadRequest(17, reg, 2);
}

// The controller-register requests the unit took, the connection's markers left out.
std::vector<Sim::Request> Asked(const Sim::Unit& unit) {
    std::vector<Sim::Request> out;
    for (const auto& r : unit.Log().Matching(17))
        if (!(r.read && (r.addr == 0 || r.addr == 5))) out.push_back(r);
    return out;
}

class LateReplies : public UnitOnLink {
  protected:
    void SetUp() override {
        boost::log::core::get()->set_logging_enabled(false);
        ConnectLink({200, kReceiveMs, kFreeMs});
        rec.Attach(cm);
    }
    void TearDown() override {
        unit.EndStall();
        UnitOnLink::TearDown();
        rec.Detach();
    }

    std::vector<int> EventsOf(int id) const { return Testing::EventsOf(rec, id); }
    bool WaitOutcome(int id) const { return Testing::WaitOutcome(rec, id, 10s); }
    // The markers the unit has taken.
    std::size_t Markers() const { return unit.Log().Matching(17).size() - Asked(unit).size(); }
    // Ends the stall once the unit has taken a marker beyond the `before` it had, so that the
    // marker's reply leaves behind the held ones; the requests sent meanwhile wait for it.
    void EndStallAfterMarker(std::size_t before) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (Markers() <= before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        ASSERT_GT(Markers(), before);
        unit.EndStall();
    }

    EventRecorder rec;
};

// Two pipelined reads time out while the unit stalls; a write and a read of the first register
// follow; the unit then answers all four in order. The late replies are dropped as the timed-out
// reads' own, the write is answered, and the last read gets the register's new value.
TEST_F(LateReplies, StalledRunIsAnsweredInOrder) {
    constexpr uint16_t kA = 0x21, kB = 0x22, kC = 0x23;
    unit.SetWord(17, kA, 0x1111);
    unit.SetWord(17, kB, 0x2222);
    unit.Inject(Fault::Stall().At(17, kA));
    const int a = cm.SendMsg(ReadController(kA));
    const int b = cm.SendMsg(ReadController(kB));
    ASSERT_TRUE(WaitOutcome(a));
    ASSERT_TRUE(WaitOutcome(b));

    unit.SetWord(17, kA, 0x1112);
    const std::size_t before = Markers();
    const int c = cm.SendMsg(WriteValueRequest<uint16_t>(17, kC, 0x3333));
    const int a2 = cm.SendMsg(ReadController(kA));
    EndStallAfterMarker(before);
    ASSERT_TRUE(WaitOutcome(c));
    ASSERT_TRUE(WaitOutcome(a2));

    EXPECT_EQ(EventsOf(a), std::vector<int>{MessageEvent::ResponseTimeout});
    EXPECT_EQ(EventsOf(b), std::vector<int>{MessageEvent::ResponseTimeout});
    EXPECT_EQ(EventsOf(c), std::vector<int>{MessageEvent::ResponseOk});
    EXPECT_EQ(EventsOf(a2), std::vector<int>{MessageEvent::ResponseOk});
    EXPECT_FALSE(cm.GetResponse(a).Done());
    EXPECT_FALSE(cm.GetResponse(b).Done());
    EXPECT_EQ(cm.GetResponse(a2).GetPayload<unsigned short>(), 0x1112);
    // The late replies are known for what they are: nothing unexpected came.
    EXPECT_TRUE(rec.Of(MessageEvent::UnexpectedByte).empty());

    const auto log = Asked(unit);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].addr, kA);
    EXPECT_EQ(log[1].addr, kB);
    EXPECT_EQ(log[2].addr, kC);
    EXPECT_FALSE(log[2].read);
    EXPECT_EQ(log[2].payload, Sim::Le16(0x3333));
    EXPECT_EQ(log[3].addr, kA);
    EXPECT_TRUE(log[3].read);
    EXPECT_EQ(unit.Word(17, kC), 0x3333);
}

// Two reads whose replies are lost and a third whose reply comes late: the late reply shows
// the first two will never be answered and is dropped as the third's; a new read of the third
// register, and one of the first, each get their own.
TEST_F(LateReplies, LateReplyAfterTwoLostOnes) {
    for (uint16_t reg = 1; reg <= 3; ++reg) unit.SetWord(17, reg, 0x0100 * reg);
    unit.Inject(Fault::NoReply().At(17, 1));
    unit.Inject(Fault::NoReply().At(17, 2));
    unit.Inject(Fault::Stall().At(17, 3));
    std::vector<int> lost;
    for (uint16_t reg = 1; reg <= 3; ++reg) lost.push_back(cm.SendMsg(ReadController(reg)));
    for (int id : lost) ASSERT_TRUE(WaitOutcome(id));

    unit.SetWord(17, 3, 0x1300);
    const std::size_t before = Markers();
    const int again3 = cm.SendMsg(ReadController(3));
    const int again1 = cm.SendMsg(ReadController(1));
    EndStallAfterMarker(before);
    ASSERT_TRUE(WaitOutcome(again3));
    ASSERT_TRUE(WaitOutcome(again1));

    for (int id : lost) EXPECT_EQ(EventsOf(id), std::vector<int>{MessageEvent::ResponseTimeout});
    EXPECT_EQ(EventsOf(again3), std::vector<int>{MessageEvent::ResponseOk});
    EXPECT_EQ(cm.GetResponse(again3).GetPayload<unsigned short>(), 0x1300);
    EXPECT_EQ(EventsOf(again1), std::vector<int>{MessageEvent::ResponseOk});
    EXPECT_EQ(cm.GetResponse(again1).GetPayload<unsigned short>(), 0x0100);
    EXPECT_TRUE(rec.Of(MessageEvent::UnexpectedByte).empty());
    EXPECT_EQ(Asked(unit).size(), 5u);
}

// A blocking exchange leaves the list as soon as it timed out; its late reply is still known,
// and the next blocking read of the same register gets the value the unit read for it.
TEST_F(LateReplies, LateReplyOfABlockingExchange) {
    unit.SetWord(17, 9, 0x0009);
    unit.Inject(Fault::Stall().At(17, 9));
    EXPECT_FALSE(cm.SendMsgBlocking(ReadController(9)).Done());

    unit.SetWord(17, 9, 0x1009);
    const std::size_t before = Markers();
    DeviceReport second;
    std::thread caller([&] { second = cm.SendMsgBlocking(ReadController(9)); });
    EndStallAfterMarker(before);
    caller.join();
    ASSERT_TRUE(IsGoodReply(second));
    EXPECT_EQ(second.GetPayload<unsigned short>(), 0x1009);
    EXPECT_EQ(rec.Of(MessageEvent::ResponseTimeout).size(), 1u);
    EXPECT_TRUE(rec.Of(MessageEvent::UnexpectedByte).empty());
}

// A unit that stalls on a read and then sends its reply twice, with the reply of a read of the
// same register asked after the time-out: the copy is no answer to that read, which gets the
// register's new value.
TEST_F(LateReplies, CopyOfALateReplyIsNoAnswer) {
    constexpr uint16_t kA = 0x24;
    unit.SetWord(17, kA, 0x0A01);
    Fault stallTwice = Fault::Stall().At(17, kA);
    stallTwice.duplicate = true;
    unit.Inject(stallTwice);
    const int first = cm.SendMsg(ReadController(kA));
    ASSERT_TRUE(WaitOutcome(first));

    unit.SetWord(17, kA, 0x0A02);
    const std::size_t before = Markers();
    const int again = cm.SendMsg(ReadController(kA));
    EndStallAfterMarker(before);
    ASSERT_TRUE(WaitOutcome(again));

    EXPECT_EQ(EventsOf(first), std::vector<int>{MessageEvent::ResponseTimeout});
    EXPECT_EQ(EventsOf(again), std::vector<int>{MessageEvent::ResponseOk});
    EXPECT_EQ(cm.GetResponse(again).GetPayload<unsigned short>(), 0x0A02);
}

// Two registers polled in turn with pipelined reads; one read of the first loses its reply. The
// second register's reply that follows asks what its last one asked, with a new value: it is
// that read's answer, not a copy, so the lost read alone goes unanswered and the next read of
// the first register gets its own value.
TEST_F(LateReplies, InterleavedPollsLoseOnlyTheLostRead) {
    constexpr uint16_t kA = 0x25, kB = 0x26;
    unit.SetWord(17, kA, 0x0A01);
    unit.SetWord(17, kB, 0x0B01);
    const int a1 = cm.SendMsg(ReadController(kA));
    const int b1 = cm.SendMsg(ReadController(kB));
    ASSERT_TRUE(WaitOutcome(a1));
    ASSERT_TRUE(WaitOutcome(b1));

    unit.SetWord(17, kB, 0x0B02);
    unit.Inject(Fault::NoReply().At(17, kA));
    const int a2 = cm.SendMsg(ReadController(kA));
    const int b2 = cm.SendMsg(ReadController(kB));
    // The second register's reply has reached the parser, as its answer or as a dropped reply.
    ASSERT_TRUE(rec.WaitFor([&](const std::vector<RecordedEvent>& ev) {
        for (const auto& e : ev)
            if ((IsOutcome(e.event) && e.param == b2) || e.event == MessageEvent::UnexpectedByte)
                return true;
        return false;
    }));
    unit.SetWord(17, kA, 0x0A03);
    const int a3 = cm.SendMsg(ReadController(kA));
    ASSERT_TRUE(WaitOutcome(a2));
    ASSERT_TRUE(WaitOutcome(a3));
    ASSERT_TRUE(WaitOutcome(b2));

    EXPECT_EQ(EventsOf(a2), std::vector<int>{MessageEvent::ResponseTimeout});
    EXPECT_EQ(EventsOf(b2), std::vector<int>{MessageEvent::ResponseOk});
    EXPECT_EQ(cm.GetResponse(b2).GetPayload<unsigned short>(), 0x0B02);
    EXPECT_EQ(EventsOf(a3), std::vector<int>{MessageEvent::ResponseOk});
    EXPECT_EQ(cm.GetResponse(a3).GetPayload<unsigned short>(), 0x0A03);
    EXPECT_TRUE(rec.Of(MessageEvent::UnexpectedByte).empty());
}

// Thousands of reads of one register lose their replies, or get them only after their time-out;
// writes of another register and a read of each follow, and the unit answers them at once. Every
// write is reported answered, and each read gets its own value (the unit answers the n-th read
// of the first register with n).
TEST_F(LateReplies, ThousandsLostThenAnsweredAtOnce) {
    cm.Disconnect();
    ConnectLink({200, 1000, kFreeMs});
    constexpr uint16_t kA = 0x27, kB = 0x28;
    constexpr int n = 3000;
    constexpr int kWrites = 40;
    unit.SetCountingRegister(17, kA);
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "late" : "lost");
        rec.Clear();
        cm.SetTimeouts(200, 1000, kFreeMs, 0);
        const int counted = unit.CountedReads();
        unit.Inject(stall ? Fault::Stall().At(17, kA) : Fault::NoReply().At(17, kA).Times(n));
        for (int i = 0; i < n; ++i) cm.SendMsg(ReadController(kA));
        ASSERT_TRUE(rec.WaitForCount(MessageEvent::ResponseTimeout, n, 60s));
        // The requests below wait unwritten while the late replies are dropped, which on a
        // loaded machine may take long: their own time-out is not what this test is about.
        cm.SetTimeouts(200, 20000, kFreeMs, 0);

        const std::size_t before = Markers();
        std::vector<int> writes;
        for (int i = 0; i < kWrites; ++i)
            writes.push_back(cm.SendMsg(WriteValueRequest<uint16_t>(17, kB, uint16_t(i + 1))));
        const int b = cm.SendMsg(ReadController(kB));
        const int a = cm.SendMsg(ReadController(kA));
        if (stall) EndStallAfterMarker(before);
        for (int id : writes) ASSERT_TRUE(WaitOutcome(id));
        ASSERT_TRUE(WaitOutcome(b));
        ASSERT_TRUE(WaitOutcome(a));

        for (int id : writes) EXPECT_EQ(EventsOf(id), std::vector<int>{MessageEvent::ResponseOk});
        EXPECT_EQ(EventsOf(b), std::vector<int>{MessageEvent::ResponseOk});
        EXPECT_EQ(cm.GetResponse(b).GetPayload<unsigned short>(), kWrites);
        EXPECT_EQ(EventsOf(a), std::vector<int>{MessageEvent::ResponseOk});
        EXPECT_EQ(cm.GetResponse(a).GetPayload<unsigned short>(), counted + n + 1);
        EXPECT_EQ(rec.Of(MessageEvent::ResponseTimeout).size(), static_cast<std::size_t>(n));
        EXPECT_TRUE(rec.Of(MessageEvent::UnexpectedByte).empty());
    }
}

struct PollCase {
    const char* name;
    std::chrono::milliseconds interval;  // pause before each read
    bool late;                           // the reply comes late rather than never
};
void PrintTo(const PollCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusPoll : public LateReplies, public ::testing::WithParamInterface<PollCase> {};

// A status poll reads one register over and over with blocking reads, the unit answering each
// read with how many it has had. One lost or late reply costs that poll alone, every later poll
// is answered, and each gets the unit's answer to that very read: the poll after the lost one
// waits for a marker, whose reply brings the replies back in step.
TEST_P(StatusPoll, OneMissedReplyCostsBoundedPolls) {
    constexpr uint16_t kStatus = 0x36;
    constexpr int kPolls = 6;
    constexpr int kMissed = 2;  // the third read
    const PollCase& c = GetParam();
    unit.SetCountingRegister(17, kStatus);

    std::vector<DeviceReport> polls(kPolls);
    std::thread poller([&] {
        for (int i = 0; i < kPolls; ++i) {
            std::this_thread::sleep_for(c.interval);
            if (i == kMissed)
                unit.Inject((c.late ? Fault::Stall() : Fault::NoReply()).At(17, kStatus));
            polls[i] = cm.SendMsgBlocking(ReadController(kStatus));
        }
    });
    if (c.late) {
        // The stall holds the missed read's reply until the marker written for the poll after
        // it reached the unit.
        ASSERT_TRUE(rec.WaitForCount(MessageEvent::ResponseTimeout, 1, 20s));
        EndStallAfterMarker(0);
    }
    poller.join();

    for (int i = 0; i < kPolls; ++i) {
        SCOPED_TRACE("poll " + std::to_string(i));
        if (i == kMissed) {
            EXPECT_FALSE(polls[i].Done());
            continue;
        }
        ASSERT_TRUE(IsGoodReply(polls[i]));
        EXPECT_EQ(polls[i].GetPayload<unsigned short>(), i + 1);
    }
    EXPECT_EQ(rec.Of(MessageEvent::ResponseTimeout).size(), 1u);
    EXPECT_EQ(unit.Log().Matching(17, kStatus).size(), static_cast<std::size_t>(kPolls));
}

INSTANTIATE_TEST_SUITE_P(
    Periods, StatusPoll,
    ::testing::Values(
        PollCase{"LostShorterThanTimeOut", std::chrono::milliseconds(kReceiveMs / 5), false},
        PollCase{"LostLongerThanTimeOut", std::chrono::milliseconds(kReceiveMs + 100), false},
        PollCase{"LateShorterThanTimeOut", std::chrono::milliseconds(kReceiveMs / 5), true},
        PollCase{"LateLongerThanTimeOut", std::chrono::milliseconds(kReceiveMs + 100), true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nyx::Testing
