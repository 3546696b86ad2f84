// Replies through the connection core against the simulated unit: ordering, outcomes, noise,
// time-outs and late replies.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Outcomes.h"
#include "common/FloodedRequest.h"
#include "common/UnitOnLink.h"
#include "connection/exchange/Request.h"
#include "connection/ReplyFeeder.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"
#include "unitsim/Eeprom.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Fault;

HostReport ReadController(uint16_t reg) {
    return HostReport(17, 0x80, reg);
}
HostReport ReadSynthesiser(uint16_t reg) {
    return HostReport(7, 0x80, reg);
}

class Replies : public UnitOnLink {
  protected:
    void SetUp() override {
        UnitOnLink::SetUp();
        rec.Attach(cm);
    }
    void TearDown() override {
        UnitOnLink::TearDown();
        rec.Detach();
    }
    EventRecorder rec;
};

struct OutcomeCase {
    const char* name;
    std::function<Fault()> fault;  // none when empty
    std::vector<int> events;
    bool done, crcError, nak, good;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyOutcome : public Replies, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ReplyOutcome, StatusEventsAndReport) {
    const auto& c = GetParam();
    // Only the unanswered case waits for the receive time-out; it is short there.
    if (!c.done) UseShortTimeouts();
    unit.SetWord(17, 0x40, 0xBEEF);
    if (c.fault) unit.Inject(c.fault().At(17, 0x40));

    const int id = cm.SendMsg(ReadController(0x40));
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitOutcome(rec, id));
    EXPECT_EQ(EventsOf(rec, id), c.events);

    const DeviceReport r = cm.GetResponse(id);
    EXPECT_EQ(r.Done(), c.done);
    EXPECT_EQ(r.IsCrcError(), c.crcError);
    EXPECT_EQ(r.IsNAK(), c.nak);
    EXPECT_EQ(IsGoodReply(r), c.good);
    if (c.good) {
        EXPECT_EQ(r.GetPayload<unsigned short>(), 0xBEEF);
    }

    const auto reqs = unit.Log().Matching(17, 0x40);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].read);
    EXPECT_EQ(reqs[0].len, 2);
}

Fault WithBadCrc(Fault f) {
    f.badCrc = true;
    return f;
}

const OutcomeCase kOutcomes[] = {
    {"Ok", {}, {MessageEvent::ResponseOk}, true, false, false, true},
    {"BadCrc", Fault::BadCrc, {MessageEvent::ResponseInvalid}, true, true, false, false},
    {"Refused", Fault::Refused, {MessageEvent::ResponseError}, true, false, true, false},
    // The flag tests come before the CRC test.
    {"RefusedBadCrc",
     [] { return WithBadCrc(Fault::Refused()); },
     {MessageEvent::ResponseError},
     true,
     true,
     true,
     false},
    {"ErrorFlag", Fault::ErrorFlag, {MessageEvent::ResponseError}, true, false, false, false},
    {"Unacknowledged",
     [] { return Fault::Flags(0x00); },
     {MessageEvent::ResponseError},
     true,
     false,
     false,
     false},
    {"AckAndRefusedBits",
     [] { return Fault::Flags(0x60); },
     {MessageEvent::ResponseOk},
     true,
     false,
     false,
     true},
    {"Interlock",
     Fault::Interlock,
     {MessageEvent::InterlockAlarm, MessageEvent::ResponseOk},
     true,
     false,
     false,
     true},
    {"SplitAcrossReads",
     [] { return Fault::Split(4, 30ms); },
     {MessageEvent::ResponseOk},
     true,
     false,
     false,
     true},
    {"NoReply", Fault::NoReply, {MessageEvent::ResponseTimeout}, false, false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, ReplyOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// A blocking request goes to the unit after every request queued before it, and blocking
// callers on several threads, mixed with queued requests, each get their own reply.
TEST_F(Replies, BlockingRequestsKeepTheQueueOrder) {
    constexpr int kQueued = 24;
    for (int i = 0; i < kQueued; ++i) {
        unit.SetWord(17, 0x100 + i, static_cast<uint16_t>(0x1000 + i));
        ASSERT_GT(cm.SendMsg(ReadController(static_cast<uint16_t>(0x100 + i))), 0);
    }
    unit.SetWord(17, 0x200, 0x2000);
    EXPECT_EQ(cm.SendMsgBlocking(ReadController(0x200)).GetPayload<unsigned short>(), 0x2000);
    const auto log = unit.Log().Matching(17);
    ASSERT_EQ(log.size(), static_cast<std::size_t>(kQueued + 1));
    for (int i = 0; i < kQueued; ++i) EXPECT_EQ(log[i].addr, 0x100 + i);
    EXPECT_EQ(log.back().addr, 0x200);

    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    for (int a = 0; a < kThreads * kEach; ++a)
        unit.SetWord(17, static_cast<uint16_t>(0x400 + a), static_cast<uint16_t>(0x4000 + a));
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int a = t * kEach + i;
                const auto request = ReadController(static_cast<uint16_t>(0x400 + a));
                if (i % 4 == 0) cm.SendMsg(request);
                const DeviceReport r = cm.SendMsgBlocking(request);
                if (!r.Done() || r.GetPayload<unsigned short>() != 0x4000 + a) ++wrong;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(Replies, PipelinedRequestsAreAnsweredInOrder) {
    constexpr int kCount = 24;
    std::vector<int> ids;
    for (int i = 0; i < kCount; ++i) {
        unit.SetWord(17, 0x100 + i, static_cast<uint16_t>(0x1000 + i));
        ids.push_back(cm.SendMsg(ReadController(static_cast<uint16_t>(0x100 + i))));
    }
    for (int i = 1; i < kCount; ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ResponseOk, kCount));

    std::vector<int> okOrder;
    for (auto& e : rec.Of(MessageEvent::ResponseOk)) okOrder.push_back(e.param);
    EXPECT_EQ(okOrder, ids);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(cm.GetResponse(ids[i]).GetPayload<unsigned short>(), 0x1000 + i) << i;
    }
    const auto log = unit.Log().Matching(17);
    ASSERT_EQ(log.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(log[i].addr, 0x100 + i);
}

// Holds the sender thread in its send-error handler until opened, so that requests pile up in
// the queue meanwhile.
class SenderGate : public IEventHandler {
  public:
    void EventAction(void*, const int, const int) override {
        std::unique_lock<std::mutex> lk(m_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lk, [this] { return open_; });
    }
    bool WaitEntered(int n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, 5s, [&] { return entered_ >= n; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lk(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool open_ = false;
};

// Requests queued while the sender is busy leave together in its next write, in queue order,
// each with its own outcome; a joined write that fails fails every frame it carried, each once.
TEST_F(Replies, QueuedRequestsLeaveInOneWrite) {
    for (uint16_t reg = 0; reg < 20; ++reg) unit.SetWord(17, reg, static_cast<uint16_t>(reg + 1));
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing link" : "healthy link");
        rec.Clear();
        SenderGate gate;
        cm.MessageEventSubscribe(MessageEvent::SendError, &gate);
        cm.FailWrites(true);
        const int refused = cm.SendMsg(ReadController(0));
        ASSERT_TRUE(gate.WaitEntered(1));
        cm.FailWrites(failing);
        const long before = cm.Writes();
        std::vector<int> ids;
        for (uint16_t reg = 0; reg < 20; ++reg) ids.push_back(cm.SendMsg(ReadController(reg)));
        gate.Open();
        const auto sendErrors = [&](int id) {
            int n = 0;
            for (const auto& e : rec.Events())
                n += e.event == MessageEvent::SendError && e.param == id;
            return n;
        };
        if (failing) {
            ASSERT_TRUE(rec.WaitForCount(MessageEvent::SendError, ids.size() + 1));
            cm.MessageEventUnsubscribe(MessageEvent::SendError, &gate);
            cm.FailWrites(false);
            // The first frame fails in the joined write; each behind it has a write of its own.
            EXPECT_EQ(cm.Writes(), before + 20);
            EXPECT_EQ(sendErrors(refused), 1);
            for (int id : ids) EXPECT_EQ(sendErrors(id), 1);
            continue;
        }
        for (int id : ids) ASSERT_TRUE(WaitOutcome(rec, id));
        cm.MessageEventUnsubscribe(MessageEvent::SendError, &gate);
        EXPECT_EQ(sendErrors(refused), 1);
        EXPECT_EQ(cm.Writes(), before + 1);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(EventsOf(rec, ids[i]), std::vector<int>{MessageEvent::ResponseOk});
            EXPECT_EQ(cm.GetResponse(ids[i]).GetPayload<unsigned short>(), i + 1);
        }
        const auto log = unit.Log().Matching(17);
        ASSERT_EQ(log.size(), ids.size());
        for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].addr, i);
    }
    EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(ReadController(2))));
}

// A fast unit answers a joined write's first requests before the write returns and lists them.
// Those replies wait for their requests only within the bytes kept for them, so a joined write
// carries no more requests than their replies fit in: a run of long reads all comes back whole.
TEST_F(Replies, QueuedLongReadsAreJoinedNoFurtherThanTheirRepliesCanWait) {
    constexpr uint16_t kReads = 64, kLength = 64;
    SenderGate gate;
    cm.MessageEventSubscribe(MessageEvent::SendError, &gate);
    cm.FailWrites(true);
    cm.SendMsg(ReadController(0));
    ASSERT_TRUE(gate.WaitEntered(1));
    cm.FailWrites(false);
    const long before = cm.Writes();
    std::vector<int> ids;
    for (uint16_t i = 0; i < kReads; ++i)
        ids.push_back(cm.SendMsg(ReadRequest(static_cast<uint8_t>(Sim::Eeprom::FunctionCodes[0]),
                                             static_cast<uint16_t>(i * kLength), kLength)));
    gate.Open();
    for (int id : ids) ASSERT_TRUE(WaitOutcome(rec, id));
    cm.MessageEventUnsubscribe(MessageEvent::SendError, &gate);
    for (int id : ids) {
        EXPECT_EQ(EventsOf(rec, id), std::vector<int>{MessageEvent::ResponseOk});
        EXPECT_EQ(cm.GetResponse(id).GetPayload<std::vector<unsigned char>>().size(), kLength);
    }
    // 64 replies of 75 bytes are more than is kept for requests not yet listed.
    const long writes = cm.Writes() - before;
    EXPECT_GE(writes, 2);
    EXPECT_LT(writes, kReads);
}

TEST_F(Replies, TwoRepliesInOneRead) {
    unit.SetWord(17, 1, 0x1111);
    unit.SetWord(17, 2, 0x2222);
    unit.Inject(Fault::MergeWithNext().At(17, 1));
    const int a = cm.SendMsg(ReadController(1));
    const int b = cm.SendMsg(ReadController(2));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ResponseOk, 2));
    const auto ok = rec.Of(MessageEvent::ResponseOk);
    EXPECT_EQ(ok[0].param, a);
    EXPECT_EQ(ok[1].param, b);
    EXPECT_EQ(cm.GetResponse(a).GetPayload<unsigned short>(), 0x1111);
    EXPECT_EQ(cm.GetResponse(b).GetPayload<unsigned short>(), 0x2222);
}

struct NoiseCase {
    const char* name;
    Sim::Bytes stray;
    std::vector<int> reported;
};

void PrintTo(const NoiseCase& c, std::ostream* os) {
    *os << c.name;
}

class Noise : public Replies, public ::testing::WithParamInterface<NoiseCase> {};

// Stray bytes are reported one by one and dropped; the message they hit keeps its place, so
// neither it nor the message behind it gets a reply that isn't its own.
TEST_P(Noise, StrayBytesAreDroppedWithoutSkipping) {
    const auto& c = GetParam();
    unit.SetWord(17, 1, 0xA1A1);
    unit.SetWord(17, 2, 0xB2B2);
    unit.Inject(Fault::Stray(c.stray).At(17, 1));
    const int a = cm.SendMsg(ReadController(1));
    const int b = cm.SendMsg(ReadController(2));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ResponseOk, 2));

    std::vector<int> reported;
    for (auto& e : rec.Of(MessageEvent::UnexpectedByte)) reported.push_back(e.param);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(cm.GetResponse(a).GetPayload<unsigned short>(), 0xA1A1);
    EXPECT_EQ(cm.GetResponse(b).GetPayload<unsigned short>(), 0xB2B2);
    EXPECT_TRUE(rec.Of(MessageEvent::ResponseTimeout).empty());
}

std::vector<int> Repeat(int v, int n) {
    return std::vector<int>(n, v);
}

const NoiseCase kNoise[] = {
    {"HighByte", {0xFF}, {-1}},
    {"Letter", {0x41}, {65}},
    {"Several", {0x00, 0x13, 0x80}, {0, 19, -128}},
    // A long burst goes at once, its first bytes reported (a flood is not reported byte by
    // byte).
    {"Burst", Sim::Bytes(60, 0xEE),
     Repeat(static_cast<int8_t>(0xEE), static_cast<int>(StrayBytes::kReportsPerWindow))},
};

INSTANTIATE_TEST_SUITE_P(Stray, Noise, ::testing::ValuesIn(kNoise),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame nobody asked for is stray: it is dropped when it arrives, not kept for whichever
// request comes next.
TEST_F(Replies, UnsolicitedFrameWhileIdleIsDropped) {
    unit.SetWord(17, 0x33, 0x1234);
    ASSERT_TRUE(front.InjectIntoStream(Sim::EncodeFrame(0x02, 0x41, 0, 0x33, Sim::Le16(0x7777))));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::UnexpectedByte, 1));
    EXPECT_EQ(rec.Of(MessageEvent::UnexpectedByte).front().param, 0x02);
    const DeviceReport r = cm.SendMsgBlocking(ReadController(0x33));
    ASSERT_TRUE(IsGoodReply(r));
    EXPECT_EQ(r.GetPayload<unsigned short>(), 0x1234);
}

// A unit streaming while no request waits: the bytes are dropped as they come (and reported a
// few at a time, not byte by byte), so the next request reads its own reply and not the front
// of a backlog.
TEST_F(Replies, FloodWhileIdleIsDroppedNotQueued) {
    unit.SetWord(17, 1, 0x0101);
    unit.SetWord(17, 0x33, 0x1234);
    Sim::Bytes flood = Sim::EncodeFrame(0x02, 0x41, 0, 0x33, Sim::Le16(0x7777));
    flood.resize(flood.size() + 64 * 1024, 0xEE);
    unit.Inject(Fault::FloodAfter(flood).At(17, 1));
    ASSERT_TRUE(IsGoodReply(cm.SendMsgBlocking(ReadController(1))));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::UnexpectedByte, 1));

    // The forged frame leads the flood, so once a request sent after it has its own reply,
    // the frame has gone; flood bytes still in transit hit that request, which drops them in
    // runs.
    const DeviceReport probe = cm.SendMsgBlocking(ReadController(1));
    ASSERT_TRUE(IsGoodReply(probe));
    EXPECT_EQ(probe.GetPayload<unsigned short>(), 0x0101);
    const DeviceReport r = cm.SendMsgBlocking(ReadController(0x33));
    ASSERT_TRUE(r.Done());
    EXPECT_EQ(r.GetPayload<unsigned short>(), 0x1234);
}

class Flood : public Replies, public ::testing::WithParamInterface<FloodCase> {
  protected:
    static constexpr int kReceiveMs = 1500;
    void SetUp() override {
        boost::log::core::get()->set_logging_enabled(false);
        ConnectLink({200, kReceiveMs, 5000});
        rec.Attach(cm, {MessageEvent::UnexpectedByte});
    }
};

// Megabytes of noise while a blocking request waits are dropped as they come, at a cost that
// does not grow with them.
TEST_P(Flood, BlockingRequestEndsOnTime) {
    CheckFloodedRequest(GetParam(), unit, cm, rec, std::chrono::milliseconds(kReceiveMs));
}

INSTANTIATE_TEST_SUITE_P(Bytes, Flood, ::testing::ValuesIn(kFloodCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A unit that sends each reply twice: the copy is dropped by its address, so every read gets
// its own register and no reply shifts onto the next request.
TEST_F(Replies, DuplicatedRepliesDoNotShiftTheStream) {
    for (uint16_t reg = 0; reg < 6; ++reg) unit.SetWord(17, 0x40 + reg, 0xA000 + reg);
    unit.Inject(Fault::Duplicate().On(17).Always());
    for (uint16_t reg = 0; reg < 6; ++reg) {
        const DeviceReport r = cm.SendMsgBlocking(ReadController(0x40 + reg));
        ASSERT_TRUE(IsGoodReply(r)) << "register " << reg;
        EXPECT_EQ(r.GetPayload<unsigned short>(), 0xA000 + reg) << "register " << reg;
        EXPECT_EQ(r.HeaderRef().ADDR, 0x40 + reg);
    }
}

// The image-table add answers with the new entry's index in ADDR: that reply is its own.
TEST_F(Replies, ReplyCarryingAValueInItsAddressIsTaken) {
    HostReport add(21, 0x00, 0);
    add.SetPayload(std::vector<uint8_t>(44, 0x11));
    EXPECT_FALSE(add.ReplyEchoesAddress());
    for (uint16_t index = 0; index < 2; ++index) {
        const DeviceReport r = cm.SendMsgBlocking(add);
        ASSERT_TRUE(IsGoodReply(r));
        EXPECT_EQ(r.HeaderRef().ADDR, index);
    }

    // Any request can be marked so; one that is not drops a reply with another address (and then
    // waits for its time-out).
    UseShortTimeouts();
    unit.SetHandler(17, [](Sim::UnitState&, const Sim::Request&) {
        Sim::Answer a = Sim::Answer::Ack(Sim::Le16(0x4242));
        a.addr = 0x0999;
        return a;
    });
    HostReport read = ReadController(7);
    EXPECT_TRUE(read.ReplyEchoesAddress());
    EXPECT_FALSE(cm.SendMsgBlocking(read).Done());
    read.SetReplyEchoesAddress(false);
    const DeviceReport r = cm.SendMsgBlocking(read);
    ASSERT_TRUE(IsGoodReply(r));
    EXPECT_EQ(r.HeaderRef().ADDR, 0x0999);
}

// A reply that comes after its request timed out must not become the next request's reply
// when it plainly answers another function code.
TEST_F(Replies, LateReplyForAnotherFunctionIsDropped) {
    UseShortTimeouts();
    unit.SetWord(17, 5, 0x5555);
    unit.SetWord(7, 9, 0x0909);
    unit.Inject(Fault::Late(500ms).At(17, 5));
    const int late = cm.SendMsg(ReadController(5));
    ASSERT_TRUE(WaitOutcome(rec, late));
    EXPECT_EQ(EventsOf(rec, late), std::vector<int>{MessageEvent::ResponseTimeout});
    EXPECT_FALSE(cm.GetResponse(late).Done());

    const int next = cm.SendMsg(ReadSynthesiser(9));
    ASSERT_TRUE(WaitOutcome(rec, next));
    EXPECT_EQ(EventsOf(rec, next), std::vector<int>{MessageEvent::ResponseOk});
    EXPECT_EQ(cm.GetResponse(next).GetPayload<unsigned short>(), 0x0909);
    // The late reply is known as the timed-out request's: it is dropped as nothing unexpected,
    // and the request stays timed out.
    EXPECT_TRUE(rec.Of(MessageEvent::UnexpectedByte).empty());
    EXPECT_EQ(EventsOf(rec, late), std::vector<int>{MessageEvent::ResponseTimeout});
    EXPECT_FALSE(cm.GetResponse(late).Done());
}

// A late reply to the same function code is told apart by its address: the next request
// drops it and takes its own.
TEST_F(Replies, LateReplyForTheSameFunctionIsDroppedByItsAddress) {
    UseShortTimeouts();
    unit.SetWord(17, 5, 0x5555);
    unit.SetWord(17, 6, 0x6666);
    unit.Inject(Fault::Late(500ms).At(17, 5));
    const int late = cm.SendMsg(ReadController(5));
    ASSERT_TRUE(WaitOutcome(rec, late));
    const int next = cm.SendMsg(ReadController(6));
    ASSERT_TRUE(WaitOutcome(rec, next));
    EXPECT_EQ(EventsOf(rec, next), std::vector<int>{MessageEvent::ResponseOk});
    EXPECT_EQ(cm.GetResponse(next).GetPayload<unsigned short>(), 0x6666);
}

TEST_F(Replies, SendMsgBlockingReturnsFinalReplies) {
    unit.SetWord(17, 1, 0x0102);
    DeviceReport r = cm.SendMsgBlocking(ReadController(1));
    EXPECT_TRUE(IsGoodReply(r));
    EXPECT_EQ(r.GetPayload<unsigned short>(), 0x0102);

    unit.Inject(Fault::BadCrc().At(17, 1));
    r = cm.SendMsgBlocking(ReadController(1));
    EXPECT_TRUE(r.Done());
    EXPECT_TRUE(r.IsCrcError());

    // Timed out on receive: whatever part of the reply had arrived.
    UseShortTimeouts();
    unit.Inject(Fault::NoReply().At(17, 2));
    r = cm.SendMsgBlocking(ReadController(2));
    EXPECT_FALSE(r.Done());
}

// The link with a free time-out of its own.
template <int FreeMs>
class FreeAfter : public Replies {
  protected:
    void SetUp() override {
        boost::log::core::get()->set_logging_enabled(false);
        ConnectLink({LinkTimeouts{}.sendMs, LinkTimeouts{}.receiveMs, FreeMs});
        rec.Attach(cm);
    }
};
using LongFree = FreeAfter<60000>;
using ShortFree = FreeAfter<100>;

// A blocking caller is its reply's one taker (it never learns the id), so its message is not
// kept for the free time-out, whatever way it ended: a long run of blocking exchanges (a
// block-wise download) holds only the one in flight. A queued request's reply stays
// collectable by its id meanwhile.
TEST_F(LongFree, BlockingExchangesLeaveNothingListed) {
    unit.SetWord(17, 3, 0x3333);
    unit.SetWord(17, 1, 0x0101);
    const int queued = cm.SendMsg(ReadController(3));
    ASSERT_TRUE(WaitOutcome(rec, queued));
    for (int i = 0; i < 50; ++i) {
        const DeviceReport r = cm.SendMsgBlocking(ReadController(1));
        ASSERT_TRUE(IsGoodReply(r));
        EXPECT_EQ(r.GetPayload<unsigned short>(), 0x0101);
    }
    unit.Inject(Fault::BadCrc().At(17, 1));
    EXPECT_TRUE(cm.SendMsgBlocking(ReadController(1)).IsCrcError());
    UseShortTimeouts();
    unit.Inject(Fault::NoReply().At(17, 2));
    EXPECT_FALSE(cm.SendMsgBlocking(ReadController(2)).Done());

    EXPECT_EQ(cm.ListedMessages(), 1u);
    const DeviceReport r = cm.GetResponse(queued);
    ASSERT_TRUE(r.Done());
    EXPECT_EQ(r.GetPayload<unsigned short>(), 0x3333);
}

// The free time-out counts from the reply's arrival: a caller polling for a reply that took
// longer than the free time-out still finds it.
TEST_F(ShortFree, LateButValidReplyStaysCollectable) {
    // Collects each reply as its message ends, on the thread that would free it later, so the
    // outcome does not hang on how soon the test's own thread runs.
    class Collector : public IEventHandler {
      public:
        using IEventHandler::EventAction;
        explicit Collector(IConnectionManager& cm) : cm_(cm) {}
        void EventAction(void*, const int, const int id) override {
            const DeviceReport r = cm_.GetResponse(id);
            std::lock_guard<std::mutex> lk(m_);
            got_.emplace_back(id, r);
        }
        std::vector<std::pair<int, DeviceReport>> Got() const {
            std::lock_guard<std::mutex> lk(m_);
            return got_;
        }

      private:
        IConnectionManager& cm_;
        mutable std::mutex m_;
        std::vector<std::pair<int, DeviceReport>> got_;
    } collector(cm);
    cm.MessageEventSubscribe(MessageEvent::ResponseOk, &collector);

    unit.SetWord(17, 8, 0x8888);
    unit.Inject(Fault::Late(180ms).At(17, 8));
    const int id = cm.SendMsg(ReadController(8));
    ASSERT_TRUE(WaitOutcome(rec, id));
    cm.MessageEventUnsubscribe(MessageEvent::ResponseOk, &collector);
    const auto got = collector.Got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, id);
    ASSERT_TRUE(got[0].second.Done());
    EXPECT_EQ(got[0].second.GetPayload<unsigned short>(), 0x8888);

    // Finished messages are freed once the free time-out has passed.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (cm.GetResponse(id).Done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(cm.GetResponse(id).Done());
}

}  // namespace
}  // namespace Nyx::Testing
