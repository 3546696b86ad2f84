// Memory transfers over the in-process link: the common transfer slot driving the block engine,
// with the bytes landing in (and coming from) the simulated unit's one memory.

#include <boost/uuid/nil_generator.hpp>
#include <chrono>

#include "common/UnitOnLink.h"
#include "unitsim/MemoryBlocks.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Fault;
using Buffer = boost::container::deque<uint8_t>;

Buffer Pattern(std::size_t n, uint8_t seed = 1) {
    Buffer b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(seed + i * 7));
    return b;
}

Sim::Bytes BytesOf(const Buffer& b) {
    return Sim::Bytes(b.begin(), b.end());
}

RecordedEvent Complete(int bytes) {
    return {MessageEvent::TransferComplete, bytes, 0, {}, 1};
}
RecordedEvent Failed() {
    return {MessageEvent::TransferError, -1, 0, {}, 1};
}

class LinkMemory : public UnitOnLink {
  protected:
    void SetUp() override {
        Sim::InstallMemoryBlocks(unit);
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

TEST_F(LinkMemory, FailedTransferSaysSoThenCountsWhatMoved) {
    unit.Inject(Fault::NoReply().At(Sim::Blocks::Fc, 1));
    Buffer data = Pattern(192);
    ASSERT_TRUE(cm.MemoryDownload(data, 0, 0, id));
    EXPECT_EQ(Ending(), (std::vector<RecordedEvent>{Failed(), Complete(64)}));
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

// A closed connection takes no transfer, and nothing of it reaches a later connection.
TEST_F(LinkMemory, ClosedConnectionRefusesWithoutKeepingTheBuffer) {
    cm.Disconnect();
    unit.Log().Clear();
    {
        Buffer data = Pattern(10);
        EXPECT_FALSE(cm.MemoryDownload(data, 0, 0, id));
        EXPECT_FALSE(cm.MemoryUpload(data, 0, 64, 0, id));
        EXPECT_EQ(data, Pattern(10));
    }
    ConnectLink();
    Buffer data = Pattern(64);
    ASSERT_TRUE(cm.MemoryDownload(data, 0, 0, id));
    EXPECT_EQ(Ending(), std::vector<RecordedEvent>{Complete(64)});
    EXPECT_EQ(unit.Log().Matching(Sim::Blocks::Fc).size(), 1u);
    EXPECT_TRUE(rec.Of(MessageEvent::TransferBusy).empty());
}

TEST_F(LinkMemory, DisconnectEndsARunningTransferBeforeItReturns) {
    constexpr int kBlocks = 2000;
    Buffer data = Pattern(64 * kBlocks);
    ASSERT_TRUE(cm.MemoryDownload(data, 0, 0, id));
    ASSERT_TRUE(unit.Log().WaitFor(3, 10s));
    cm.Disconnect();
    const auto ending = rec.Events();
    ASSERT_EQ(ending.size(), 2u);
    EXPECT_EQ(ending[0], Failed());
    EXPECT_EQ(ending[1].event, MessageEvent::TransferComplete);
    EXPECT_LT(ending[1].param, 64 * kBlocks);
    EXPECT_LE(ending[1].param,
              static_cast<int>(64 * unit.Log().Matching(Sim::Blocks::Fc).size()));
}

}  // namespace
}  // namespace Nyx::Testing
