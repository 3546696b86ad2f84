// Memory transfers over the in-process link: the common transfer slot driving the block engine,
// with the bytes landing in (and coming from) the simulated unit's one memory. How transfers
// end, fail and are refused is the connection contract's (tests/integration/contract).

#include <boost/uuid/nil_generator.hpp>
#include <atomic>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/TransferBuffers.h"
#include "common/UnitOnLink.h"
#include "connection/exchange/MemoryTransferRun.h"
#include "unitsim/ImageTable.h"
#include "unitsim/MemoryBlocks.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Fault;
using Buffer = TransferBuffer;

RecordedEvent Complete(int bytes) {
    return {MessageEvent::TransferComplete, bytes, 0, {}, 1};
}

class LinkMemory : public UnitOnLink {
  protected:
    void SetUp() override {
        Sim::InstallMemoryBlocks(unit);
        // Image 0, whose selecting read an upload needs taken.
        Sim::SetImageTable(unit, std::vector<Sim::TableEntry>(1));
        UnitOnLink::SetUp();
        rec.Attach(cm, {MessageEvent::TransferBusy, MessageEvent::TransferComplete,
                        MessageEvent::TransferError, MessageEvent::TransferUnsupported});
    }
    void TearDown() override {
        UnitOnLink::TearDown();
        rec.Detach();
    }

    // The ending events of the last transfer, once it has ended.
    std::vector<RecordedEvent> Ending() {
        EXPECT_TRUE(rec.WaitForCount(MessageEvent::TransferComplete, 1, 10s));
        std::vector<RecordedEvent> out;
        for (auto& e : rec.Events())
            if (e.event == MessageEvent::TransferComplete || e.event == MessageEvent::TransferError)
                out.push_back(e);
        return out;
    }

    EventRecorder rec;
    const boost::uuids::uuid id = boost::uuids::nil_uuid();
};

TEST_F(LinkMemory, DownloadLandsInTheUnitsMemoryAndReadsBack) {
    Buffer data = Pattern(100);
    ASSERT_TRUE(cm.MemoryDownload(data, 0x1000, 0, id));
    EXPECT_EQ(Ending(), std::vector<RecordedEvent>{Complete(128)});
    ASSERT_EQ(data.size(), 128u);
    EXPECT_EQ(Sim::ReadBlocks(unit, 0, 128), BytesOf(data));
    EXPECT_EQ(unit.Log().Matching(Sim::Blocks::Fc).size(), 2u);

    rec.Clear();
    Buffer back(5, 0xEE);
    ASSERT_TRUE(cm.MemoryUpload(back, 0x1000, 100, 0, id));
    EXPECT_EQ(Ending(), std::vector<RecordedEvent>{Complete(100)});
    EXPECT_EQ(back, Pattern(100));
}

TEST_F(LinkMemory, OneTransferAtATime) {
    unit.Inject(Fault::Late(100ms).On(Sim::Blocks::Fc));
    Buffer first = Pattern(128);
    Buffer second = Pattern(64);
    ASSERT_TRUE(cm.MemoryDownload(first, 0, 0, id));
    EXPECT_FALSE(cm.MemoryDownload(second, 0, 0, id));
    EXPECT_FALSE(cm.MemoryUpload(second, 0, 64, 0, id));
    EXPECT_EQ(rec.Of(MessageEvent::TransferBusy).size(), 2u);
    EXPECT_EQ(Ending(), std::vector<RecordedEvent>{Complete(128)});
    EXPECT_EQ(second, Pattern(64));
}

// Holds the first transfer-complete event a while, as a slow handler would, and tells the test
// when it has begun.
class HeldEnd : public IEventHandler {
  public:
    using IEventHandler::EventAction;
    void EventAction(void*, const int event, const int) override {
        if (event != MessageEvent::TransferComplete) return;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (entered_) return;
            entered_ = true;
        }
        cv_.notify_all();
        std::this_thread::sleep_for(300ms);
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, 10s, [this] { return entered_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
};

class EndingSlot : public LinkMemory {
  protected:
    void SetUp() override {
        LinkMemory::SetUp();
        cm.MessageEventSubscribe(MessageEvent::TransferComplete, &held);
    }
    void TearDown() override {
        LinkMemory::TearDown();
        cm.MessageEventUnsubscribe(MessageEvent::TransferComplete, &held);
    }
    HeldEnd held;
    Buffer first = Pattern(64);
    Buffer second = Pattern(64, 9);
};

// The slot is free before a transfer's end is raised: while a handler holds that end up, any
// other caller's transfer is taken and runs, and its end follows the first one's.
TEST_F(EndingSlot, AnotherCallerIsTakenWhileTheEndIsHeldUp) {
    std::thread([this] { EXPECT_TRUE(cm.MemoryDownload(first, 0, 0, id)); }).join();
    ASSERT_TRUE(held.WaitEntered());
    EXPECT_TRUE(cm.MemoryDownload(second, 0x40, 0, id));
    EXPECT_TRUE(rec.WaitForCount(MessageEvent::TransferComplete, 2, 10s));
    EXPECT_TRUE(rec.Of(MessageEvent::TransferBusy).empty());
}

// The caller that started it heard the end and may start its next transfer at once.
TEST_F(EndingSlot, ItsStarterGoesOnAtOnce) {
    ASSERT_TRUE(cm.MemoryDownload(first, 0, 0, id));
    ASSERT_TRUE(held.WaitEntered());
    EXPECT_TRUE(cm.MemoryDownload(second, 0x40, 0, id));
    EXPECT_TRUE(rec.WaitForCount(MessageEvent::TransferComplete, 2, 10s));
    EXPECT_TRUE(rec.Of(MessageEvent::TransferBusy).empty());
}

// Whoever hands the connection on once it heard an end waits for the slot to be free: the next
// caller's transfer is then taken.
TEST_F(EndingSlot, AwaitingTheSlotLetsTheNextCallerIn) {
    std::thread([this] { EXPECT_TRUE(cm.MemoryDownload(first, 0, 0, id)); }).join();
    ASSERT_TRUE(held.WaitEntered());
    EXPECT_TRUE(cm.AwaitTransferSlot(10s));
    EXPECT_TRUE(cm.MemoryDownload(second, 0x40, 0, id));
    EXPECT_TRUE(rec.WaitForCount(MessageEvent::TransferComplete, 2, 10s));
    EXPECT_TRUE(rec.Of(MessageEvent::TransferBusy).empty());
}

// A caller whose bound runs out in the very moment its transfer ends: the connection has the end
// on record by the time the caller gives the transfer up.
class EndAtTheBound : public Sim::LinkConnection {
  public:
    using Sim::LinkConnection::LinkConnection;
    std::optional<TransferEnd> AwaitTransferEnd(const Buffer& buffer,
                                                std::chrono::milliseconds bound) override {
        if (bound.count() > 0 && !expired_.exchange(true)) {
            // The end events follow the record of the end.
            EXPECT_TRUE(ended.WaitForCount(MessageEvent::TransferComplete, 1, 10s));
            return std::nullopt;
        }
        return LinkConnection::AwaitTransferEnd(buffer, bound);
    }
    EventRecorder ended;

  private:
    std::atomic<bool> expired_{false};
};

TEST(TransferAtItsBound, EndsAsTheTransferDid) {
    Sim::Unit unit;
    Sim::InstallMemoryBlocks(unit);
    Sim::LinkFront front{unit};
    EndAtTheBound cm{front};
    cm.ended.Attach(cm, {MessageEvent::TransferComplete});
    cm.Connect("link");
    ASSERT_TRUE(cm.IsOpen());
    Buffer data = Pattern(128);
    const std::optional<TransferEnd> end = RunMemoryTransfer(
        &cm, data, [&] { return cm.MemoryDownload(data, 0, 0, boost::uuids::nil_uuid()); }, 10s);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok);
    EXPECT_EQ(end->moved, 128);
    cm.ended.Detach();
    cm.Disconnect();
}

}  // namespace
}  // namespace Nyx::Testing
