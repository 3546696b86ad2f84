// Image download and verification over Ethernet: the image goes to the unit as a TFTP file
// named by its UUID and lands where the unit's image table put it.
#include <gtest/gtest.h>

#include "EthernetWorld.h"
#include "imagedownload/DownloadEvents.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/connection/FWVersion.h"
#include "nyx/connection/NyxController.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/data/ImageFormat.h"
#include "nyx/data/ImageTableEntry.h"
#include "transfers/ImageBytes.h"
#include "unitsim/ImageTable.h"
#include "unitsim/Memory.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
namespace Ev = ImageDownloadEvent;

class EthImageDownload : public EthernetWorld {
  protected:
    void Open(Sim::EthernetConfig config = {}) {
        unit = &StartUnit(0, config);
        ConnectTo("NyxE1");
        ASSERT_TRUE(cm->IsOpen());
        sys = std::make_unique<NyxSystem>(cm.get(), "NyxE1");
        NyxController::Capabilities caps;
        caps.FastTransfer = true;
        sys->SetController(NyxController("NyxP", "Test controller", caps, FWVersion(), {}));
        sys->SetSynthesiser(NyxSynthesiser(
            "Nyx4", "Test synthesiser", NyxSynthesiser::Capabilities(), FWVersion(), {}, nullptr));
    }
    void TearDown() override {
        events.Detach();
        download.reset();
        EthernetWorld::TearDown();
    }
    ImageDownload& Start(const Image& img) {
        download.reset();
        // A copy that outlives the download, whatever the test does with its own; asking first
        // settles the UUID of a freshly built image, so that both carry the same one.
        img.GetUUID();
        image_ = std::make_unique<Image>(img);
        download = std::make_unique<ImageDownload>(*sys, *image_);
        events.Attach(*download);
        return *download;
    }
    std::vector<uint8_t> Packed(const Image& img) {
        ByteDeque b;
        FormatImageBuffer(img, *sys, b, ImageFormat(*sys));
        return std::vector<uint8_t>(b.begin(), b.end());
    }

    SimUnit* unit = nullptr;
    std::unique_ptr<NyxSystem> sys;
    std::unique_ptr<Image> image_;
    std::unique_ptr<ImageDownload> download;
    DownloadEvents events;
};

TEST_F(EthImageDownload, DownloadLandsByteForByteAndVerifies) {
    Open();
    const Image img = MakeImage(200, true);
    const std::vector<uint8_t> packed = Packed(img);
    ASSERT_EQ(packed.size(), 200u * 30u);
    ImageDownload& d = Start(img);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
    const auto pairs = events.Pairs();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], std::make_pair(int{Ev::TableEntryAdded}, 0));
    EXPECT_EQ(pairs[1].first, Ev::DownloadFinished);
    EXPECT_GE(pairs[1].second, static_cast<int>(packed.size()));

    const auto table = Sim::GetImageTable(*unit->unit);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(Sim::ReadMemory(*unit->unit, table[0].address, packed.size()), packed);
    const ImageTable& host = sys->GetController().GetImageTable();
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host.front().GetAddress(), table[0].address);
    EXPECT_EQ(host.front().GetPoints(), 200u);
    EXPECT_EQ(host.front().GetUUID(), img.GetUUID());

    events.Clear();
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(events.WaitForEvent(Ev::VerifySucceeded));
    EXPECT_EQ(d.GetVerifyError(), -1);

    // A byte changed in the unit's memory is found where it is.
    const auto at = Sim::ReadMemory(*unit->unit, table[0].address + 17, 1);
    Sim::WriteMemory(*unit->unit, table[0].address + 17, {static_cast<uint8_t>(at[0] ^ 0x40)});
    events.Clear();
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(events.WaitForEvent(Ev::VerifyFailed));
    EXPECT_EQ(events.Pairs(), (std::vector<std::pair<int, int>>{{Ev::VerifyFailed, 17}}));
    EXPECT_EQ(d.GetVerifyError(), -1);

    // The same image again is already there: nothing is sent.
    events.Clear();
    ASSERT_TRUE(d.StartDownload());
    EXPECT_EQ(events.Pairs(), (std::vector<std::pair<int, int>>{{Ev::DownloadFinished, 0}}));
}

TEST_F(EthImageDownload, FailedTransferLeavesNoEntryAnywhere) {
    Sim::EthernetConfig config;
    config.maxFileSize = 1024;  // the unit refuses the file
    Open(config);
    const Image img = MakeImage(100, false);
    ImageDownload& d = Start(img);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::TransferEmpty));
    EXPECT_EQ(events.Pairs(),
              (std::vector<std::pair<int, int>>{{Ev::TableEntryAdded, 0}, {Ev::TransferEmpty, 0}}));
    EXPECT_TRUE(sys->GetController().GetImageTable().empty());
    EXPECT_TRUE(Sim::GetImageTable(*unit->unit).empty());
}

}  // namespace
}  // namespace Nyx::Testing
