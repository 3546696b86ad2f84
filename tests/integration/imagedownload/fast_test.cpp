// FastTransfer controllers: the table entry, and what happens when the controller or the
// connection will not take the image.

#include <gtest/gtest.h>

#include "imagedownload/DownloadWorld.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageFormat.h"
#include "nyx/data/ImageTableEntry.h"
#include "unitsim/ImageTable.h"

namespace Nyx::Testing {
namespace {

namespace Ev = ImageDownloadEvent;

class FastPath : public DownloadWorld {
  protected:
    void SetUp() override {
        DownloadWorld::SetUp();
        ControllerModel c;
        c.fastTransfer = true;
        Describe(c);
        unit.Log().Clear();
    }
};

TEST_F(FastPath, ImageAlreadyInTheTableFinishesAtOnceWithoutSending) {
    const Image img = MakeImage(8, true);
    NyxController::Capabilities caps = sys.GetController().GetCapabilities();
    sys.SetController(NyxController("NyxP", "Test controller", caps, Firmware(1, 80),
                                    {ImageTableEntry(2, 0x2000, 8, 240, 0, img.GetUUID(), "pic")}));
    ImageDownload& d = Start(img);
    ASSERT_TRUE(d.StartDownload());
    // Raised on this thread, before StartDownload returned.
    EXPECT_EQ(events.Pairs(), (std::vector<std::pair<int, int>>{{Ev::DownloadFinished, 0}}));
    Flush();
    EXPECT_EQ(unit.Log().Size(), 1u);  // only the flush
}

TEST_F(FastPath, AddRequestCarriesTheImageDescription) {
    const Image img = MakeImage(5, true, "a name longer than sixteen");
    ImageDownload& d = Start(img);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::TableEntryAdded));
    const auto adds = unit.Log().Matching(21);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_FALSE(adds[0].read);
    EXPECT_EQ(adds[0].context, 0);
    const auto uuid = img.GetUUID();
    Sim::Bytes want(uuid.begin(), uuid.end());
    for (uint32_t v : {5u * 30u, 5u, 0x8667u}) {
        const Sim::Bytes b = Sim::Le32(v);
        want.insert(want.end(), b.begin(), b.end());
    }
    const std::string name = "a name longer th";
    want.insert(want.end(), name.begin(), name.end());
    EXPECT_EQ(adds[0].payload, want);
    EXPECT_EQ(events.Of(Ev::TableEntryAdded)[0].param, 0);
}

TEST_F(FastPath, SecondStartWhileOneRunsIsRefused) {
    unit.Inject(Sim::Fault::NoReply().On(21));
    const Image img = MakeImage(4, false);
    ImageDownload& d = Start(img);
    ASSERT_TRUE(d.StartDownload());
    EXPECT_FALSE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::TableAddRefused));
    // Once it has ended, the next one may start.
    EXPECT_TRUE(WaitUntil([&] { return d.StartDownload(); }));
}

struct RefusalCase {
    const char* name;
    Sim::Fault fault;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class AddRefusals : public FastPath, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AddRefusals, NoGoodReplyWithAnAddressSendsNothingMore) {
    unit.Inject(GetParam().fault);
    const Image img = MakeImage(4, false);
    ImageDownload& d = Start(img);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::TableAddRefused));
    Flush();
    EXPECT_EQ(events.Pairs(), (std::vector<std::pair<int, int>>{{Ev::TableAddRefused, 0}}));
    EXPECT_TRUE(sys.GetController().GetImageTable().empty());
    EXPECT_TRUE(unit.Log().Matching(18).empty());
    EXPECT_TRUE(unit.Log().Matching(20).empty());
}

Sim::Fault Short() {
    Sim::Fault f;
    f.fc = 21;
    f.truncateTo = 2;
    return f;
}
Sim::Fault BadCrc() {
    Sim::Fault f;
    f.fc = 21;
    f.badCrc = true;
    return f;
}

INSTANTIATE_TEST_SUITE_P(Replies, AddRefusals,
                         ::testing::Values(RefusalCase{"Refused", Sim::Fault::Refused().On(21)},
                                           RefusalCase{"ErrorFlag", Sim::Fault::ErrorFlag().On(21)},
                                           RefusalCase{"BadCrc", BadCrc()},
                                           RefusalCase{"ShortAddress", Short()},
                                           RefusalCase{"NoReply", Sim::Fault::NoReply().On(21)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FastPath, TransferTheConnectionRefusesEndsAtOnceAndKeepsTheTable) {
    // A link without memory transfers: the connection refuses every one.
    cm.Disconnect();
    cm.SetMemoryPath(false);
    cm.Connect("link");
    ASSERT_TRUE(cm.IsOpen());
    const Image img = MakeImage(4, false);
    ImageDownload& d = Start(img);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::TransferEmpty));
    EXPECT_EQ(events.Pairs(),
              (std::vector<std::pair<int, int>>{{Ev::TableEntryAdded, 0}, {Ev::TransferEmpty, 0}}));
    EXPECT_TRUE(sys.GetController().GetImageTable().empty());
    // The object is free again at once.
    EXPECT_TRUE(WaitUntil([&] { return d.StartDownload(); }));
}

class FastTransfer : public FastPath {
  protected:
    std::vector<uint8_t> Packed(const Image& img) {
        ByteDeque b;
        FormatImageBuffer(img, sys, b, ImageFormat(sys));
        return std::vector<uint8_t>(b.begin(), b.end());
    }
    // Downloads the image and waits for the outcome; the host's entry of it.
    ImageTableEntry Downloaded(ImageDownload& d) {
        EXPECT_TRUE(d.StartDownload());
        EXPECT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
        for (const auto& e : sys.GetController().GetImageTable())
            if (e.GetUUID() == image.GetUUID()) return e;
        ADD_FAILURE() << "no entry for the image";
        return ImageTableEntry();
    }

    const Image image = MakeImage(100, false);  // 3000 bytes packed
};

TEST_F(FastTransfer, DownloadLandsByteForByteVerifiesAndFindsAPlantedByte) {
    const std::vector<uint8_t> packed = Packed(image);
    LogCapture log;
    ImageDownload& d = Start(image);
    const ImageTableEntry entry = Downloaded(d);
    const auto pairs = events.Pairs();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], std::make_pair(int{Ev::TableEntryAdded}, 0));
    EXPECT_EQ(pairs[1].first, Ev::DownloadFinished);
    EXPECT_GE(pairs[1].second, static_cast<int>(packed.size()));
    EXPECT_EQ(entry.GetAddress(), Sim::Images::FirstAddress);
    EXPECT_EQ(entry.GetPoints(), 100u);
    EXPECT_EQ(Sim::ReadMemory(unit, entry.GetAddress(), packed.size()), packed);
    EXPECT_TRUE(log.Has("debug Memory Transfer Complete " + std::to_string(pairs[1].second) +
                        " bytes transferred"));

    events.Clear();
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(events.WaitForEvent(Ev::VerifySucceeded));
    EXPECT_EQ(d.GetVerifyError(), -1);

    const auto at = Sim::ReadMemory(unit, entry.GetAddress() + 17, 1);
    Sim::WriteMemory(unit, entry.GetAddress() + 17, {static_cast<uint8_t>(at[0] ^ 0x40)});
    events.Clear();
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(events.WaitForEvent(Ev::VerifyFailed));
    EXPECT_EQ(events.Pairs(), (std::vector<std::pair<int, int>>{{Ev::VerifyFailed, 17}}));
    EXPECT_EQ(d.GetVerifyError(), -1);
}

TEST_F(FastTransfer, ReadBackShorterThanTheImageFailsAtItsEnd) {
    ImageDownload& d = Start(image);
    const ImageTableEntry entry = Downloaded(d);
    // The host's entry says the image is shorter than it is: the read-back brings 1000 bytes
    // of the image's 3000, all of them right.
    sys.SetController(NyxController(
        "NyxP", "Test controller", sys.GetController().GetCapabilities(), Firmware(1, 80),
        {ImageTableEntry(entry.GetId(), entry.GetAddress(), entry.GetPoints(), 1000, 0,
                         entry.GetUUID(), entry.GetName())}));
    events.Clear();
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(events.WaitForEvent(Ev::VerifyFailed));
    EXPECT_EQ(events.Pairs(), (std::vector<std::pair<int, int>>{{Ev::VerifyFailed, 1000}}));
}

TEST_F(FastTransfer, VerificationNamesTheEntryByItsId) {
    // The unit holds two images the host's copy of the table does not know all of: the new
    // image's entry is the host's second but the unit's third.
    Sim::TableEntry other;
    other.byteLength = 64;
    other.name = "other";
    std::vector<Sim::TableEntry> held(2, other);
    held[0].uuid[0] = 1;
    held[1].uuid[0] = 2;
    held[1].address = Sim::Images::FirstAddress + 64;
    held[0].address = Sim::Images::FirstAddress;
    Sim::SetImageTable(unit, held);
    sys.SetController(NyxController(
        "NyxP", "Test controller", sys.GetController().GetCapabilities(), Firmware(1, 80),
        {ImageTableEntry(1, held[1].address, 2, 64, 0, UuidArray(held[1].uuid), "other")}));
    ImageDownload& d = Start(image);
    const ImageTableEntry entry = Downloaded(d);
    EXPECT_EQ(entry.GetId(), 2);
    EXPECT_EQ(sys.GetController().GetImageTable().size(), 2u);
    events.Clear();
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(events.WaitForEvent(Ev::VerifySucceeded));
}

struct TransferFault {
    const char* name;
    uint16_t block;  // the first block write that is never answered
};
void PrintTo(const TransferFault& c, std::ostream* os) {
    *os << c.name;
}

class BrokenTransfers : public FastTransfer, public ::testing::WithParamInterface<TransferFault> {};

TEST_P(BrokenTransfers, TransferWithoutAllTheBytesLeavesTheTableAlone) {
    unit.Inject(Sim::Fault::NoReply().At(18, GetParam().block).Always());
    LogCapture log;
    ImageDownload& d = Start(image);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::TransferEmpty));
    EXPECT_EQ(events.Pairs(),
              (std::vector<std::pair<int, int>>{{Ev::TableEntryAdded, 0}, {Ev::TransferEmpty, 0}}));
    EXPECT_TRUE(sys.GetController().GetImageTable().empty());
    EXPECT_TRUE(log.Has("error Memory Transfer Error"));
}

INSTANTIATE_TEST_SUITE_P(Transfers, BrokenTransfers,
                         ::testing::Values(TransferFault{"AtTheStart", 0},
                                           TransferFault{"PartWay", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nyx::Testing
