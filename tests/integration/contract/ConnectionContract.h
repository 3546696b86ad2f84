#pragma once
// What every connection promises, whichever link carries it: one typed suite, instantiated for
// each transport's world (the in-process link, the fake USB buses, a pseudo-terminal, and units
// in network namespaces).
//
// A world is a default-constructible class with:
//   bool Open();                     the unit ready, the module discovered and connected
//   IConnectionManager& Cm();
//   Sim::Unit& Unit();
//   std::string Port() const;        the unit's port string
//   void Reconnect();                Connect again by it
//   int Padded(int size) const;      what a download of `size` bytes is padded to
//   void FailNextTransfer();         the next transfer fails after its first step
//   void SlowTransfers();            steps slow enough that Disconnect finds one running
//   bool TransferRunning();          waits (bounded) until the unit has seen a transfer step
//   void LoseLink();                 the link can carry nothing more
//   void StallWrites(bool stall);    while set, the link takes no byte of a write (it times out)
//   void Destroy();                  destroys the connection (Cm() is gone afterwards)
//   static constexpr bool kReceiverFindsALostLink;  LoseLink fails the waiting requests on the
//                                    connection's receiver thread
//   static constexpr bool kStallsWrites;  StallWrites works (else the rows that need it skip)
// and a constructor that switches logging off.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/container/deque.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/UnitOnLink.h"
#include "common/WaitUntil.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/RetireHook.h"
#include "connection/WriteHook.h"
#include "connection/exchange/Request.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/FWVersion.h"
#include "nyx/connection/NyxController.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageSequence.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/messages/EventTriggers.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/transfers/ImagePlayer.h"
#include "nyx/transfers/SequenceDownload.h"
#include "nyx/transfers/SequenceManager.h"
#include "unitsim/Codec.h"
#include "unitsim/Unit.h"

namespace Nyx::Testing {

using ContractBuffer = boost::container::deque<uint8_t>;

inline ContractBuffer ContractPattern(std::size_t n) {
    ContractBuffer b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i * 13 + 5));
    return b;
}

inline boost::uuids::uuid ContractId() {
    boost::uuids::uuid id{};
    for (std::size_t i = 0; i < id.size(); ++i) id.data[i] = static_cast<uint8_t>(0xC0 + i);
    return id;
}

// The controller's magic number: a read every unit answers.
inline HostReport ReadMagic() {
    return ReadRequest(FunctionCode::ControllerRegisters, BoardRegister::Magic,
                       BoardRegister::MagicBytes);
}

// Threads inside blocking reads when the connection goes: each reads a register the unit
// never answers, under a receive time-out far longer than the test, so that once `Parked` has
// seen the unit take every poll each poller waits inside `SendMsgBlocking`. `Stop` comes before
// whatever destroys the connection: a poller that returns after it calls the connection no
// more (calling one that has gone would be the test's own fault).
class ParkedPollers {
  public:
    static constexpr uint16_t kRegister = 0x37;
    static constexpr int kPollers = 4;

    ParkedPollers(IConnectionManager& cm, Sim::Unit& unit) : unit_(unit) {
        unit.Inject(Sim::Fault::NoReply().At(17, kRegister).Always());
        for (int i = 0; i < kPollers; ++i) {
            threads_.emplace_back([this, &cm] {
                while (!stop_) (void)cm.SendMsgBlocking(ReadRequest(17, kRegister, 2));
                ++returned_;
            });
        }
    }
    ~ParkedPollers() {
        Stop();
        for (auto& t : threads_) t.join();
    }
    bool Parked() {
        return WaitUntil([&] {
            return unit_.Log().Matching(17, kRegister).size() >= static_cast<std::size_t>(kPollers);
        });
    }
    void Stop() { stop_ = true; }
    bool AllReturned() { return WaitUntil([&] { return returned_ == kPollers; }); }

  private:
    Sim::Unit& unit_;
    std::atomic<bool> stop_{false};
    std::atomic<int> returned_{0};
    std::vector<std::thread> threads_;
};

// On the first event it hears, destroys the connection from the thread that raises it, and
// notes which thread that was. Raised on another thread than the test's, it first waits until
// the test has let it (its own calls to the connection have returned: calling a connection that
// is being destroyed would be the test's fault); on the test's own thread it is inside the call
// that raised it, which is how a blocking caller's handler runs.
class DestroysOnEvent : public IEventHandler {
  public:
    explicit DestroysOnEvent(std::function<void()> destroy)
        : destroy_(std::move(destroy)), test_(std::this_thread::get_id()) {}
    void EventAction(void*, const int, const int) override {
        if (called_.exchange(true)) return;
        {
            std::unique_lock<std::mutex> lk(m_);
            if (std::this_thread::get_id() != test_)
                cv_.wait_for(lk, EventRecorder::kEventWait, [this] { return allowed_; });
        }
        destroy_();
        // Notified under the lock: the test may destroy this handler as soon as it sees the note.
        std::lock_guard<std::mutex> lk(m_);
        thread_ = std::this_thread::get_id();
        cv_.notify_all();
    }
    void EventAction(void*, const int, const int, const int) override {}
    void EventAction(void*, const int, const int, std::vector<uint8_t>) override {}

    void Allow() {
        {
            std::lock_guard<std::mutex> lk(m_);
            allowed_ = true;
        }
        cv_.notify_all();
    }
    // The thread the handler destroyed the connection on, once it has returned from that.
    std::optional<std::thread::id> Destroyed() {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait_for(lk, EventRecorder::kEventWait, [this] { return thread_.has_value(); });
        return thread_;
    }
    bool Called() const { return called_; }

  private:
    std::function<void()> destroy_;
    const std::thread::id test_;
    std::atomic<bool> called_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool allowed_ = false;
    std::optional<std::thread::id> thread_;
};

template <class World>
class ConnectionContract : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!world.Open()) GTEST_SKIP() << "this world cannot be set up here";
        open_ = true;
        rec.Attach(world.Cm());
    }
    void TearDown() override {
        if (open_ && !destroyed_) world.Cm().Disconnect();
        rec.Detach();
    }

    IConnectionManager& Cm() { return world.Cm(); }

    // The transfer-ending events so far, in order.
    std::vector<RecordedEvent> Endings() const {
        std::vector<RecordedEvent> out;
        for (const auto& e : rec.Events())
            if (e.event == MessageEvent::TransferComplete || e.event == MessageEvent::TransferError)
                out.push_back(e);
        return out;
    }
    bool Ended(std::size_t n = 1) {
        return rec.WaitForCount(MessageEvent::TransferComplete, n, std::chrono::seconds(20));
    }

    // Ten transfer ends queued, `handler` held in the first one: the connection is destroyed.
    template <class Handler>
    void DestroyWhileItHandlesAnEnd(Handler& handler) {
        IConnectionManager& cm = Cm();
        cm.MessageEventSubscribe(MessageEvent::TransferComplete, &handler);
        std::vector<ContractBuffer> buffers(10, ContractPattern(100));
        for (auto& b : buffers) {
            ASSERT_TRUE(cm.MemoryDownload(b, 0, 0, ContractId()));
            ASSERT_TRUE(cm.AwaitTransferEnd(b, EventRecorder::kEventWait).has_value());
        }
        ASSERT_TRUE(handler.WaitEntered());
        destroyed_ = true;
        world.Destroy();
    }

    // `provoke` makes `event` come, and its first handler destroys the connection from the
    // thread that raises it, while (with `pollers`) other threads wait inside blocking reads,
    // which come back empty. The thread it was destroyed on; none when the event never came.
    // With `disconnectFirst` the handler disconnects before it destroys, so that the closing it
    // hands to a thread of its own waits for the very thread that destroys the connection.
    std::optional<std::thread::id> DestroyFromAHandlerOf(int event,
                                                         const std::function<void()>& provoke,
                                                         bool pollers = true,
                                                         bool disconnectFirst = false) {
        rec.Detach();
        IConnectionManager& cm = Cm();
        // Writes give up soon; replies are waited for far longer than the test.
        cm.SetTimeouts(200, 30000, 2000, 0);
        std::optional<ParkedPollers> polls;
        if (pollers) {
            polls.emplace(cm, world.Unit());
            if (!polls->Parked()) {
                ADD_FAILURE() << "the pollers never waited";
                return std::nullopt;
            }
            polls->Stop();
            // Nothing is being written: a blocking caller's request is its own to write.
            if (!WaitUntil([] { return TestHooks::writesUnderWay == 0; })) {
                ADD_FAILURE() << "a write never ended";
                return std::nullopt;
            }
        }
        DestroysOnEvent handler([this, disconnectFirst] {
            if (disconnectFirst) Cm().Disconnect();
            destroyed_ = true;
            world.Destroy();
        });
        cm.MessageEventSubscribe(event, &handler);
        provoke();
        handler.Allow();
        const std::optional<std::thread::id> on = handler.Destroyed();
        if (!on) {
            ADD_FAILURE() << "the event never came";
            if (!handler.Called()) cm.MessageEventUnsubscribe(event, &handler);
            return std::nullopt;
        }
        if (polls) {
            EXPECT_TRUE(polls->AllReturned()) << "a poller is still inside";
        }
        return on;
    }

    World world;
    EventRecorder rec;
    bool open_ = false;
    bool destroyed_ = false;
};

// Held at its first transfer end until the connection being destroyed has closed (past the
// transport's own closing), then calls it as a handler may: what it learnt, and how often it
// was called.
class CallsBackWhileDestroyed : public IEventHandler {
  public:
    // `also` runs last in the handler, on the closed connection.
    explicit CallsBackWhileDestroyed(IConnectionManager& cm, std::function<void()> also = {})
        : cm_(cm), also_(std::move(also)) {
        Retiring() = false;
        TestHooks::retiring = [] { Retiring() = true; };
    }
    ~CallsBackWhileDestroyed() override { TestHooks::retiring = nullptr; }
    void EventAction(void*, const int, const int) override {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (++calls_ > 1) return;
            entered_ = true;
        }
        cv_.notify_all();
        // Until the destruction has closed the connection; should it go on without waiting for
        // this handler, the bound lets the calls below meet a connection that is gone.
        const auto bound = std::chrono::steady_clock::now() + EventRecorder::kEventWait;
        while (!Retiring() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool open = cm_.IsOpen();
        const std::string ident = cm_.Ident();
        (void)cm_.HasInterruptPath();
        cm_.MessageEventUnsubscribe(MessageEvent::TransferComplete, this);
        if (also_) also_();
        std::lock_guard<std::mutex> lk(m_);
        ident_ = ident;
        sawClosed_ = !open;
    }
    void EventAction(void*, const int, const int, const int) override {}
    void EventAction(void*, const int, const int, std::vector<uint8_t>) override {}

    bool WaitEntered() {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, EventRecorder::kEventWait, [this] { return entered_; });
    }
    int Calls() const {
        std::lock_guard<std::mutex> lk(m_);
        return calls_;
    }
    std::string Ident() const {
        std::lock_guard<std::mutex> lk(m_);
        return ident_;
    }
    bool SawClosed() const {
        std::lock_guard<std::mutex> lk(m_);
        return sawClosed_;
    }

  private:
    static std::atomic<bool>& Retiring() {
        static std::atomic<bool> seen{false};
        return seen;
    }
    IConnectionManager& cm_;
    std::function<void()> also_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    int calls_ = 0;
    bool entered_ = false;
    bool sawClosed_ = false;
    std::string ident_;
};

// Disconnects the first time a reply comes, from the parser thread that raises it.
class DisconnectsOnReply : public IEventHandler {
  public:
    explicit DisconnectsOnReply(IConnectionManager& cm) : cm_(cm) {}
    void EventAction(void*, const int, const int) override {
        if (!done_.exchange(true)) cm_.Disconnect();
    }
    void EventAction(void*, const int, const int, const int) override {}
    void EventAction(void*, const int, const int, std::vector<uint8_t>) override {}

  private:
    IConnectionManager& cm_;
    std::atomic<bool> done_{false};
};

// Descriptions of a unit whose controller plays images and sequences (fast transfer, firmware
// revision 80, which raises the interrupts) and of its synthesiser.
inline void DescribePlayingUnit(NyxSystem& system) {
    const FWVersion firmware({0x0200, 80, 1 | (1 << 5) | (24 << 9), 0x0c00});
    NyxController::Capabilities caps;
    caps.FastTransfer = true;
    caps.MaxImageSize = 4096;
    system.SetController(NyxController("NyxP", "Test controller", caps, firmware, {}));
    system.SetSynthesiser(NyxSynthesiser("Nyx4", "Test synthesiser", {}, firmware, {}, nullptr));
}

TYPED_TEST_SUITE_P(ConnectionContract);

TYPED_TEST_P(ConnectionContract, TimeoutsReadBackAsSet) {
    this->Cm().SetTimeouts(123, 456, 7890, 321);
    const ConnectionTimeouts t = this->Cm().GetTimeouts();
    EXPECT_EQ(t.send.count(), 123);
    EXPECT_EQ(t.receive.count(), 456);
    EXPECT_EQ(t.free.count(), 7890);
    EXPECT_EQ(t.discover.count(), 321);
}

TYPED_TEST_P(ConnectionContract, DiscoveryIsRefusedWhileConnected) {
    EXPECT_TRUE(this->Cm().Discover(TrackedList<std::string>()).empty());
    ASSERT_TRUE(this->Cm().IsOpen());
    EXPECT_TRUE(this->Cm().SendMsgBlocking(ReadMagic()).Done());
}

TYPED_TEST_P(ConnectionContract, CompleteDownloadEndsWithItsPaddedLength) {
    ContractBuffer data = ContractPattern(100);
    ASSERT_TRUE(this->Cm().MemoryDownload(data, 0, 0, ContractId()));
    ASSERT_TRUE(this->Ended());
    const int padded = this->world.Padded(100);
    EXPECT_EQ(this->Endings(),
              (std::vector<RecordedEvent>{{MessageEvent::TransferComplete, padded, 0, {}, 1}}));
    EXPECT_EQ(data.size(), static_cast<std::size_t>(padded));
}

TYPED_TEST_P(ConnectionContract, FailedTransferSaysSoThenCountsWhatMoved) {
    this->world.FailNextTransfer();
    ContractBuffer data = ContractPattern(3000);
    ASSERT_TRUE(this->Cm().MemoryDownload(data, 0, 0, ContractId()));
    ASSERT_TRUE(this->Ended());
    const auto endings = this->Endings();
    ASSERT_EQ(endings.size(), 2u);
    EXPECT_EQ(endings[0], (RecordedEvent{MessageEvent::TransferError, -1, 0, {}, 1}));
    EXPECT_EQ(endings[1].event, MessageEvent::TransferComplete);
    EXPECT_GE(endings[1].param, 0);
    EXPECT_LT(endings[1].param, this->world.Padded(3000));

    // The slot is free again.
    this->rec.Clear();
    ContractBuffer next = ContractPattern(10);
    ASSERT_TRUE(this->Cm().MemoryDownload(next, 0, 0, ContractId()));
    ASSERT_TRUE(this->Ended());
    EXPECT_TRUE(this->rec.Of(MessageEvent::TransferError).empty());
}

// A closed connection takes no transfer, and none of it reaches the next connection.
TYPED_TEST_P(ConnectionContract, TransferOnAClosedConnectionIsRefused) {
    this->Cm().Disconnect();
    this->rec.Clear();
    {
        ContractBuffer data = ContractPattern(100);
        ContractBuffer buffer = ContractPattern(3);
        EXPECT_FALSE(this->Cm().MemoryDownload(data, 0, 0, ContractId()));
        EXPECT_FALSE(this->Cm().MemoryUpload(buffer, 0, 64, 0, ContractId()));
        EXPECT_EQ(data, ContractPattern(100));
        EXPECT_EQ(buffer, ContractPattern(3));
    }  // gone, as a caller's buffers may be
    EXPECT_TRUE(this->rec.Events().empty());

    this->world.Reconnect();
    ASSERT_TRUE(this->Cm().IsOpen());
    ContractBuffer data = ContractPattern(10);
    ASSERT_TRUE(this->Cm().MemoryDownload(data, 0, 0, ContractId()));
    ASSERT_TRUE(this->Ended());
    EXPECT_EQ(this->Endings(), (std::vector<RecordedEvent>{{MessageEvent::TransferComplete,
                                                            this->world.Padded(10), 0, {}, 1}}));
}

// Disconnect ends a running transfer before it returns: failed, with what really moved.
TYPED_TEST_P(ConnectionContract, DisconnectStopsARunningTransfer) {
    this->world.SlowTransfers();
    const int size = 4 << 20;
    ContractBuffer data = ContractPattern(static_cast<std::size_t>(size));
    ASSERT_TRUE(this->Cm().MemoryDownload(data, 0, 0, ContractId()));
    ASSERT_TRUE(this->world.TransferRunning());
    this->Cm().Disconnect();
    // The end events come on the connection's transfer-event thread, perhaps after Disconnect
    // has returned.
    ASSERT_TRUE(this->Ended());
    const auto endings = this->Endings();
    ASSERT_EQ(endings.size(), 2u);
    EXPECT_EQ(endings[0].event, MessageEvent::TransferError);
    EXPECT_EQ(endings[1].event, MessageEvent::TransferComplete);
    EXPECT_LT(endings[1].param, size);
}

// A request accepted just before Disconnect ends with it too, whether or not its worker had
// taken it yet; nothing of it runs on the next connection.
TYPED_TEST_P(ConnectionContract, DisconnectEndsAPendingTransfer) {
    ContractBuffer data = ContractPattern(4 << 20);
    ASSERT_TRUE(this->Cm().MemoryDownload(data, 0, 0, ContractId()));
    this->Cm().Disconnect();
    ASSERT_TRUE(this->Ended());
    const auto endings = this->Endings();
    EXPECT_EQ(endings.back().event, MessageEvent::TransferComplete);

    this->rec.Clear();
    this->world.Reconnect();
    ASSERT_TRUE(this->Cm().IsOpen());
    // The next transfer is taken at once: the slot was freed.
    ContractBuffer next = ContractPattern(10);
    ASSERT_TRUE(this->Cm().MemoryDownload(next, 0, 0, ContractId()));
    ASSERT_TRUE(this->Ended());
    EXPECT_EQ(this->Endings().size(), 1u);
}

// A caller that gives its transfer up gets its buffer back only once the engine has let go of
// it: by the time the call returns the transfer has ended, failed, and the slot is free; its end
// events follow.
TYPED_TEST_P(ConnectionContract, ReleasedTransferHasEndedWhenTheCallReturns) {
    this->world.SlowTransfers();
    {
        ContractBuffer data = ContractPattern(4 << 20);
        ASSERT_TRUE(this->Cm().MemoryDownload(data, 0, 0, ContractId()));
        ASSERT_TRUE(this->world.TransferRunning());
        this->Cm().ReleaseMemoryBuffer(data);
        const std::optional<TransferEnd> end =
            this->Cm().AwaitTransferEnd(data, std::chrono::milliseconds(0));
        ASSERT_TRUE(end.has_value()) << "the end is not recorded when the call returns";
        EXPECT_FALSE(end->ok);
        EXPECT_LT(end->moved, 4 << 20);
        ASSERT_TRUE(this->rec.WaitForCount(MessageEvent::TransferComplete, 1));
        const auto endings = this->Endings();
        ASSERT_EQ(endings.size(), 2u);
        EXPECT_EQ(endings[0].event, MessageEvent::TransferError);
        EXPECT_EQ(endings[1].event, MessageEvent::TransferComplete);
        EXPECT_LT(endings[1].param, 4 << 20);
    }  // gone, as a caller's buffer may be

    this->rec.Clear();
    ContractBuffer next = ContractPattern(10);
    ASSERT_TRUE(this->Cm().MemoryDownload(next, 0, 0, ContractId()));
    ASSERT_TRUE(this->Ended());
    EXPECT_TRUE(this->rec.Of(MessageEvent::TransferError).empty());
}

// A connection destroyed while ten transfer ends are queued and a handler of the first one,
// still running, calls the connection: the destruction waits for that handler, which finds the
// connection whole (closed, but still answering), and the queued ends are never raised.
TYPED_TEST_P(ConnectionContract, DestroyedWhileAnEndHandlerCallsIt) {
    this->rec.Detach();
    IConnectionManager& cm = this->Cm();
    const std::string ident = cm.Ident();
    CallsBackWhileDestroyed handler(cm);
    this->DestroyWhileItHandlesAnEnd(handler);
    if (this->HasFatalFailure()) return;
    EXPECT_TRUE(handler.SawClosed());
    EXPECT_EQ(handler.Ident(), ident);
    EXPECT_EQ(handler.Calls(), 1);
}

// The same, with the handler opening the connection again as a hurried user might: the
// destruction has begun, so it stays closed.
TYPED_TEST_P(ConnectionContract, DestroyedWhileAnEndHandlerReopensIt) {
    this->rec.Detach();
    IConnectionManager& cm = this->Cm();
    const std::string port = this->world.Port();
    std::atomic<bool> reopened{false};
    CallsBackWhileDestroyed handler(cm, [&] {
        cm.Connect(port);
        reopened = cm.IsOpen();
    });
    this->DestroyWhileItHandlesAnEnd(handler);
    if (this->HasFatalFailure()) return;
    EXPECT_FALSE(reopened);
    EXPECT_EQ(handler.Calls(), 1);
}

// Closed by a handler, the connection reports itself closed before the closing has let the
// link go; discovery right then still finds the unit (as many units as after a plain closing:
// none where the transport does not discover).
TYPED_TEST_P(ConnectionContract, DiscoveryRightAfterAHandlerClosedItFindsTheUnit) {
    IConnectionManager& cm = this->Cm();
    cm.Disconnect();
    const std::size_t units = cm.Discover(TrackedList<std::string>()).size();
    for (int round = 0; round < 3; ++round) {
        this->world.Reconnect();
        ASSERT_TRUE(cm.IsOpen());
        DisconnectsOnReply handler(cm);
        cm.MessageEventSubscribe(MessageEvent::ResponseOk, &handler);
        cm.SendMsg(ReadMagic());
        ASSERT_TRUE(WaitUntil([&] { return !cm.IsOpen(); }));
        EXPECT_EQ(cm.Discover(TrackedList<std::string>()).size(), units) << "round " << round;
        cm.MessageEventUnsubscribe(MessageEvent::ResponseOk, &handler);
    }
}

// Two units on one connection, as one scan finds them: the objects of the unit that is not open
// claim interrupt-mask bits, and nothing of theirs reaches the open unit; they hear none of its
// reports. The open unit's manager writes its own bit, hears its report, and clears the bit when
// it goes, whatever the other unit's objects still claim.
TYPED_TEST_P(ConnectionContract, ClaimsOfAnotherUnitReachNothing) {
    IConnectionManager& cm = this->Cm();
    Sim::Unit& unit = this->world.Unit();
    NyxSystem open(&cm, this->world.Port());
    NyxSystem other(&cm, "Other");
    DescribePlayingUnit(open);
    DescribePlayingUnit(other);
    ASSERT_TRUE(open.IsOpen());
    ASSERT_FALSE(other.IsOpen());
    const auto masks = [&] {
        std::vector<std::pair<uint16_t, uint32_t>> out;
        for (const auto& r : unit.Log().Matching(FunctionCode::InterruptMask))
            out.push_back({r.addr, Sim::ReadLe(r.payload, 0, 4)});
        return out;
    };
    const auto flush = [&] { ASSERT_TRUE(IsGoodReply(cm.SendMsgBlocking(ReadMagic()))); };
    EventRecorder ours, theirs;  // outlive the objects that raise to them
    unit.Log().Clear();
    {
        const ImageSequence sequence;
        SequenceDownload download(other, sequence);
        ImagePlayer player(other, ImageTableEntry(0, 0x1000, 100, 2000, 0x8667, {}, "img"),
                           Frequency(1000.0));
        player.Subscribe(ImagePlayerEvent::PlaybackFinished, &theirs);
        SequenceManager their(other);
        for (int e = SequenceEvent::SequenceStart; e <= SequenceEvent::ToneEntry; ++e)
            their.Subscribe(e, &theirs);
        flush();
        EXPECT_TRUE(masks().empty()) << "another unit's claims reached the open unit";

        SequenceManager mine(open);
        mine.Subscribe(SequenceEvent::SequenceFinished, &ours);
        flush();
        EXPECT_EQ(masks(), (std::vector<std::pair<uint16_t, uint32_t>>{{1, 0x4}}));
        EXPECT_EQ(unit.InterruptMask(), 0x4u);
        if (cm.HasInterruptPath()) {
            unit.RaiseInterrupt(2, Sim::Le16(7));
            ASSERT_TRUE(ours.WaitForCount(SequenceEvent::SequenceFinished, 1));
            EXPECT_EQ(ours.Of(SequenceEvent::SequenceFinished).at(0).param, 7);
            // The other unit's manager hears the report before this one (it subscribed first):
            // an event of its would be on its way already.
            EXPECT_FALSE(theirs.WaitForCount(SequenceEvent::SequenceFinished, 1,
                                             std::chrono::milliseconds(200)));
        }
        mine.Unsubscribe(SequenceEvent::SequenceFinished, &ours);
        flush();
        EXPECT_EQ(masks().back(), (std::pair<uint16_t, uint32_t>{0, 0xFFFFFFFBu}));
        EXPECT_EQ(unit.InterruptMask(), 0u);
        for (int e = SequenceEvent::SequenceStart; e <= SequenceEvent::ToneEntry; ++e)
            their.Unsubscribe(e, &theirs);
        player.Unsubscribe(ImagePlayerEvent::PlaybackFinished, &theirs);
    }
    flush();
    EXPECT_EQ(masks().size(), 2u) << "another unit's objects wrote to the open unit as they went";
    EXPECT_TRUE(theirs.Events().empty());
}

TYPED_TEST_P(ConnectionContract, LostLinkFailsTheWaitingMessages) {
    this->world.LoseLink();
    const DeviceReport reply = this->Cm().SendMsgBlocking(ReadMagic());
    EXPECT_FALSE(reply.Done());
    EXPECT_TRUE(this->rec.Of(MessageEvent::ResponseOk).empty());
    this->Cm().Disconnect();
    EXPECT_FALSE(this->Cm().IsOpen());
}


// Destroyed from a handler on each thread that raises message events, while other callers wait
// inside blocking reads: the closing runs on that thread without waiting for it, the waiting
// callers come back, and the thread ends once the handler returns (sanitizers watch the rest).
TYPED_TEST_P(ConnectionContract, DestroyedFromAReplyHandler) {
    const auto on = this->DestroyFromAHandlerOf(MessageEvent::ResponseOk,
                                                [this] { this->Cm().SendMsg(ReadMagic()); });
    ASSERT_TRUE(on);
    EXPECT_NE(*on, std::this_thread::get_id());
}

// The handler disconnects first: the closing under way stops waiting for the parser, which is
// destroying the connection and waits for that closing.
TYPED_TEST_P(ConnectionContract, DestroyedFromAReplyHandlerThatDisconnectedIt) {
    const auto on = this->DestroyFromAHandlerOf(
        MessageEvent::ResponseOk, [this] { this->Cm().SendMsg(ReadMagic()); }, true, true);
    ASSERT_TRUE(on);
    EXPECT_NE(*on, std::this_thread::get_id());
}

TYPED_TEST_P(ConnectionContract, DestroyedFromASendTimeoutHandlerOnTheSender) {
    if (!TypeParam::kStallsWrites) GTEST_SKIP() << "this link cannot be stalled";
    const auto on = this->DestroyFromAHandlerOf(MessageEvent::SendTimeout, [this] {
        this->world.StallWrites(true);
        this->Cm().SendMsg(ReadMagic());
    });
    ASSERT_TRUE(on);
    EXPECT_NE(*on, std::this_thread::get_id());
}

// A blocking caller's own write times out: the handler runs on the caller, and the call comes
// back empty once it has returned.
TYPED_TEST_P(ConnectionContract, DestroyedFromABlockingCallersHandler) {
    if (!TypeParam::kStallsWrites) GTEST_SKIP() << "this link cannot be stalled";
    const auto on = this->DestroyFromAHandlerOf(MessageEvent::SendTimeout, [this] {
        this->world.StallWrites(true);
        EXPECT_FALSE(this->Cm().SendMsgBlocking(ReadMagic()).Done());
    });
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, std::this_thread::get_id());
}

// A transfer's exchange times out on the memory-transfer thread, which writes it.
TYPED_TEST_P(ConnectionContract, DestroyedFromAHandlerOnTheTransferThread) {
    if (!TypeParam::kStallsWrites) GTEST_SKIP() << "this link cannot be stalled";
    this->world.SlowTransfers();
    ContractBuffer data = ContractPattern(4 << 20);
    const auto on = this->DestroyFromAHandlerOf(
        MessageEvent::SendTimeout,
        [this, &data] {
            ASSERT_TRUE(this->Cm().MemoryDownload(data, 0, 0, ContractId()));
            ASSERT_TRUE(this->world.TransferRunning());
            this->world.StallWrites(true);
        },
        false);
    ASSERT_TRUE(on);
    EXPECT_NE(*on, std::this_thread::get_id());
}

// A link whose reads fail is found by the receiver, which fails the waiting reads (where the
// transport finds it so).
TYPED_TEST_P(ConnectionContract, DestroyedFromAHandlerOnTheReceiver) {
    if (!TypeParam::kReceiverFindsALostLink) GTEST_SKIP() << "no lost link is found on the receiver";
    const auto on = this->DestroyFromAHandlerOf(MessageEvent::ResponseTimeout,
                                                [this] { this->world.LoseLink(); });
    ASSERT_TRUE(on);
    EXPECT_NE(*on, std::this_thread::get_id());
}

// A caller queues at once while another request's write waits on a stalled link, whose send
// time-out is far longer than the bound allowed here: the queue is never held by a write.
TYPED_TEST_P(ConnectionContract, SendMsgReturnsWhileAWriteStalls) {
    if (!TypeParam::kStallsWrites) GTEST_SKIP() << "this link cannot be stalled";
    IConnectionManager& cm = this->Cm();
    cm.SetTimeouts(20000, 2000, 2000, 0);
    this->world.StallWrites(true);
    ASSERT_GT(cm.SendMsg(ReadMagic()), 0);
    ASSERT_TRUE(WaitUntil([] { return TestHooks::writesUnderWay > 0; }));
    const auto start = std::chrono::steady_clock::now();
    const int id = cm.SendMsg(ReadMagic());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(id, 0);
    // Still waiting: nothing has timed out.
    EXPECT_GT(TestHooks::writesUnderWay.load(), 0);
    EXPECT_TRUE(this->rec.Of(MessageEvent::SendTimeout).empty());
    EXPECT_LT(took, std::chrono::seconds(2));
    // Once the link takes bytes again both are written, in order, and answered.
    this->world.StallWrites(false);
    EXPECT_TRUE(this->rec.WaitForCount(MessageEvent::ResponseOk, 2));
    const auto ok = this->rec.Of(MessageEvent::ResponseOk);
    ASSERT_GE(ok.size(), 2u);
    EXPECT_EQ(ok[1].param, id);
}

REGISTER_TYPED_TEST_SUITE_P(ConnectionContract, TimeoutsReadBackAsSet,
                            DiscoveryIsRefusedWhileConnected,
                            CompleteDownloadEndsWithItsPaddedLength,
                            FailedTransferSaysSoThenCountsWhatMoved,
                            TransferOnAClosedConnectionIsRefused, DisconnectStopsARunningTransfer,
                            DisconnectEndsAPendingTransfer,
                            ReleasedTransferHasEndedWhenTheCallReturns,
                            DestroyedWhileAnEndHandlerCallsIt, DestroyedWhileAnEndHandlerReopensIt,
                            DiscoveryRightAfterAHandlerClosedItFindsTheUnit,
                            ClaimsOfAnotherUnitReachNothing,
                            LostLinkFailsTheWaitingMessages, DestroyedFromAReplyHandler,
                            DestroyedFromAReplyHandlerThatDisconnectedIt,
                            DestroyedFromASendTimeoutHandlerOnTheSender,
                            DestroyedFromABlockingCallersHandler,
                            DestroyedFromAHandlerOnTheTransferThread,
                            DestroyedFromAHandlerOnTheReceiver, SendMsgReturnsWhileAWriteStalls);

}  // namespace Nyx::Testing
