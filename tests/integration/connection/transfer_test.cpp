// Memory transfers over the in-process link: the common transfer slot driving the block engine,
// with the bytes landing in (and coming from) the simulated unit's one memory. How transfers
// end, fail and are refused is the connection contract's (tests/integration/contract).

#include <boost/uuid/nil_generator.hpp>
#include <chrono>

#include "common/TransferBuffers.h"
#include "common/UnitOnLink.h"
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

}  // namespace
}  // namespace Nyx::Testing
