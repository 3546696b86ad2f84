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
        UseController(true);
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
    UseShortTimeouts();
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
    // Only the unanswered case waits for the receive time-out; it is short there.
    if (GetParam().fault.silent) UseShortTimeouts();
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
INSTANTIATE_TEST_SUITE_P(Replies, AddRefusals,
                         ::testing::Values(RefusalCase{"Refused", Sim::Fault::Refused().On(21)},
                                           RefusalCase{"NoReply", Sim::Fault::NoReply().On(21)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Any other complete reply means the controller added the entry: the download goes on with it,
// so that the controller never keeps an entry the description lacks.
class AddAnswers : public FastPath, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AddAnswers, EntryTheControllerAddedIsDownloadedAndDescribed) {
    unit.Inject(GetParam().fault);
    const Image img = MakeImage(4, false);
    ImageDownload& d = Start(img);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
    const auto held = Sim::GetImageTable(unit);
    ASSERT_EQ(held.size(), 1u);
    const auto table = sys.GetController().GetImageTable();
    ASSERT_EQ(table.size(), 1u);
    const ImageTableEntry& entry = table.front();
    EXPECT_EQ(entry.GetId(), 0);
    EXPECT_EQ(UuidArray(held[0].uuid), img.GetUUID());
    EXPECT_EQ(entry.GetUUID(), img.GetUUID());
    // The address comes from the reply's first four bytes, 0 when it carries fewer.
    const bool shortReply = std::string(GetParam().name) == "ShortAddress";
    EXPECT_EQ(entry.GetAddress(), shortReply ? 0u : held[0].address);
    // The blocks went to the entry the controller opened, whatever the reply said.
    ByteDeque packed;
    FormatImageBuffer(img, sys, packed, ImageFormat(sys));
    EXPECT_EQ(Sim::ReadMemory(unit, held[0].address, packed.size()),
              Sim::Bytes(packed.begin(), packed.end()));
}

INSTANTIATE_TEST_SUITE_P(Replies, AddAnswers,
                         ::testing::Values(RefusalCase{"ErrorFlag", Sim::Fault::ErrorFlag().On(21)},
                                           RefusalCase{"ShortAddress", Short()},
                                           RefusalCase{"LongerReply", Sim::Fault::Padded(4).On(21)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply whose CRC failed says nothing trustworthy, not even where the image would go, and an
// add that timed out may have been carried out all the same: the download ends refused, and an
// entry the controller added for it, found by the image's UUID, is erased again, so that both
// tables agree.
TEST_F(FastPath, AddWithoutATrustedReplyIsWithdrawn) {
    auto corrupted = [](Sim::Fault f) {
        f.badCrc = true;
        return f;
    };
    // The late reply comes well inside the first marker's time-out, so that the marker settles
    // the exchange before the waiting find has waited its own receive time-out, however slow
    // the machine: a find that fails unwritten would leave the entry on the controller.
    constexpr int kReceiveMs = 1000;
    const auto lateBy = std::chrono::milliseconds(kReceiveMs + 300);
    struct Case {
        const char* name;
        Sim::Fault fault;
        bool added;  // the controller carried the add out
    } const cases[] = {
        {"corrupted", corrupted(Sim::Fault::BadCrc()), true},
        {"corrupted refusal", corrupted(Sim::Fault::Refused()), false},
        // The late reply comes ahead of the find's, and is never taken for it.
        {"late", Sim::Fault::Late(lateBy), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault.delay.count() > 0) {
            cm.SetTimeouts(ShortTimeouts().sendMs, kReceiveMs,
                           static_cast<int>(cm.GetTimeouts().free.count()), 0);
        }
        unit.Log().Clear();
        unit.Inject(Sim::Fault(c.fault).On(21));
        const Image img = MakeImage(4, false);
        ImageDownload& d = Start(img);
        ASSERT_TRUE(d.StartDownload());
        ASSERT_TRUE(events.WaitForEvent(Ev::TableAddRefused));
        download.reset();
        events.Dropped();
        EXPECT_EQ(events.Pairs(), (std::vector<std::pair<int, int>>{{Ev::TableAddRefused, 0}}));
        EXPECT_TRUE(cm.Downloads().empty()) << "nothing written to an address read from it";
        EXPECT_TRUE(unit.Log().Matching(18).empty());
        EXPECT_TRUE(Sim::GetImageTable(unit).empty());
        EXPECT_TRUE(sys.GetController().GetImageTable().empty());
        std::vector<int> contexts;
        for (const auto& r : unit.Log().Matching(21)) contexts.push_back(r.context);
        // Add, find, and the erase only where there was something to erase.
        EXPECT_EQ(contexts, c.added ? (std::vector<int>{0, 3, 1}) : (std::vector<int>{0, 3}));
    }
}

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

TEST_P(BrokenTransfers, TransferWithoutAllTheBytesLeavesNoEntryAnywhere) {
    UseShortTimeouts();
    unit.Inject(Sim::Fault::NoReply().At(18, GetParam().block).Always());
    LogCapture log;
    ImageDownload& d = Start(image);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::TransferEmpty));
    EXPECT_EQ(events.Pairs(),
              (std::vector<std::pair<int, int>>{{Ev::TableEntryAdded, 0}, {Ev::TransferEmpty, 0}}));
    EXPECT_TRUE(sys.GetController().GetImageTable().empty());
    EXPECT_TRUE(log.Has("error Memory Transfer Error"));
    // The entry added for it was erased again: the controller's table agrees.
    const auto erases = unit.Log().Matching(21);
    ASSERT_FALSE(erases.empty());
    EXPECT_EQ(erases.back().context, 1);
    EXPECT_EQ(erases.back().addr, 0);
    EXPECT_TRUE(Sim::GetImageTable(unit).empty());
}

INSTANTIATE_TEST_SUITE_P(Transfers, BrokenTransfers,
                         ::testing::Values(TransferFault{"AtTheStart", 0},
                                           TransferFault{"PartWay", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two downloads on one connection, started together, take turns: each image lands whole in its
// own entry, and the controller's table and the description agree.
TEST_F(FastTransfer, TwoDownloadsStartedAtOnceTakeTurns) {
    const Image second = MakeImage(60, true, "second");
    second.GetUUID();
    ImageDownload& first = Start(image);
    ImageDownload other(sys, second);
    DownloadEvents otherEvents;
    otherEvents.Attach(other);
    ASSERT_TRUE(first.StartDownload());
    ASSERT_TRUE(other.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
    ASSERT_TRUE(otherEvents.WaitForEvent(Ev::DownloadFinished));

    const auto held = Sim::GetImageTable(unit);
    const auto table = sys.GetController().GetImageTable();
    ASSERT_EQ(held.size(), 2u);
    ASSERT_EQ(table.size(), 2u);
    for (const ImageTableEntry& e : table) {
        ASSERT_GE(e.GetId(), 0);
        ASSERT_LT(static_cast<std::size_t>(e.GetId()), held.size());
        const Sim::TableEntry& on = held[static_cast<std::size_t>(e.GetId())];
        EXPECT_EQ(UuidArray(on.uuid), e.GetUUID());
        EXPECT_EQ(on.address, e.GetAddress());
        const Image& img = e.GetUUID() == image.GetUUID() ? image : second;
        EXPECT_EQ(Sim::ReadMemory(unit, on.address, Packed(img).size()), Packed(img));
    }
    events.Clear();
    otherEvents.Clear();
    ASSERT_TRUE(first.StartVerify());
    ASSERT_TRUE(other.StartVerify());
    EXPECT_TRUE(events.WaitForEvent(Ev::VerifySucceeded));
    EXPECT_TRUE(otherEvents.WaitForEvent(Ev::VerifySucceeded));
    otherEvents.Detach();
}

// A read-back whose wait gives up while the engine is slow to stop: the verification compares
// only once the engine has let go of the buffer.
TEST_F(FastTransfer, VerificationThatGivesUpComparesOnlyOnceTheEngineLetGo) {
    UseShortTimeouts();
    const Image small = MakeImage(4, false);
    ImageDownload& d = Start(small);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
    cm.StickTransfers();
    EngineWatch watch(cm);
    d.Subscribe(Ev::VerifyFailed, &watch);
    d.Subscribe(Ev::VerifySucceeded, &watch);
    events.Clear();
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(events.WaitForEvent(Ev::VerifyFailed));
    EXPECT_TRUE(WaitUntil([&] { return watch.Held() >= 0; }));
    EXPECT_EQ(watch.Held(), 0);
    d.Unsubscribe(Ev::VerifyFailed, &watch);
    d.Unsubscribe(Ev::VerifySucceeded, &watch);
}

// The same for a download whose wait gives up: its entry goes again once the engine let go.
TEST_F(FastTransfer, DownloadThatGivesUpEndsOnlyOnceTheEngineLetGo) {
    UseShortTimeouts();
    cm.StickTransfers();
    const Image small = MakeImage(4, false);
    ImageDownload& d = Start(small);
    EngineWatch watch(cm);
    d.Subscribe(Ev::TransferEmpty, &watch);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::TransferEmpty));
    EXPECT_TRUE(WaitUntil([&] { return watch.Held() >= 0; }));
    EXPECT_EQ(watch.Held(), 0);
    EXPECT_TRUE(Sim::GetImageTable(unit).empty());
    EXPECT_TRUE(sys.GetController().GetImageTable().empty());
    d.Unsubscribe(Ev::TransferEmpty, &watch);
}

}  // namespace
}  // namespace Nyx::Testing
