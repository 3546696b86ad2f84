// FastTransfer controllers: the table entry, and what happens when the controller or the
// connection will not take the image.

#include <gtest/gtest.h>

#include "imagedownload/DownloadWorld.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageTableEntry.h"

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
    // This link has no memory transfers: the connection refuses every one.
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

}  // namespace
}  // namespace Nyx::Testing
