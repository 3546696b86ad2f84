// The record path: controllers without FastTransfer hold one image, written as blocks of
// five-byte records.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "imagedownload/DownloadWorld.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageTableEntry.h"

namespace Nyx::Testing {
namespace {

namespace Ev = ImageDownloadEvent;

class RecordPath : public DownloadWorld {
  protected:
    void SetUp() override {
        DownloadWorld::SetUp();
        Describe({/*fastTransfer=*/false});
        unit.Log().Clear();
    }
    // Waits for a download's failed end, then destroys it, its workers joined, so that the
    // events recorded are all it raised; the connection queues everything again.
    void AwaitFailedEnd() {
        ASSERT_TRUE(events.WaitForEvent(Ev::TransferEmpty));
        Flush();
        download.reset();
        events.Dropped();
        cm.RefuseSends(nullptr);
    }
    // The block writes the unit received: (address, bytes).
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> BlockWrites() const {
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
        for (const auto& r : unit.Log().Snapshot())
            if (r.fc == 18 && !r.read) out.emplace_back(r.addr, r.payload);
        return out;
    }
};

struct LayoutCase {
    const char* name;
    std::size_t points;
    bool full;
    std::vector<std::pair<uint16_t, std::size_t>> blocks;
    uint16_t finalStatus;
};
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordLayouts : public RecordPath, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(RecordLayouts, WritesBlocksAndRegistersAndReadsBackIdentical) {
    const LayoutCase& c = GetParam();
    const Image img = MakeImage(c.points, c.full);
    ImageDownload& d = Start(img);
    const auto uuid = img.GetUUID();
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
    AwaitWriteOf(17, 54);
    const auto final54 = AwaitWritesUntil([](const std::vector<Written>& w) {
        int n = 0;
        for (const auto& x : w) n += x.fc == 17 && x.addr == 54;
        return n >= 2;
    });

    std::vector<Written> expected = {Reg(54, 2)};
    std::vector<uint8_t> stored;
    const auto blocks = BlockWrites();
    ASSERT_EQ(blocks.size(), c.blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].first, c.blocks[i].first);
        EXPECT_EQ(blocks[i].second.size(), c.blocks[i].second);
        stored.insert(stored.end(), blocks[i].second.begin(), blocks[i].second.end());
        expected.push_back({18, c.blocks[i].first, Sim::ReadLe(blocks[i].second, 0, 4),
                            static_cast<uint16_t>(c.blocks[i].second)});
    }
    expected.push_back(Reg(48, static_cast<uint32_t>(c.points - 1)));
    expected.push_back({17, 56, Sim::ReadLe(Sim::Bytes(uuid.begin(), uuid.end()), 0, 4), 16});
    expected.push_back(Reg(54, c.finalStatus));
    EXPECT_EQ(final54, expected);

    // Byte for byte what the image's records are, as the unit now holds them.
    const ImageBytes::RecordImage records = ImageBytes::BuildRecordImage(img, sys, 4096);
    std::vector<uint8_t> want;
    for (const auto& b : records.blocks) want.insert(want.end(), b.bytes.begin(), b.bytes.end());
    EXPECT_EQ(stored, want);
    EXPECT_EQ(Sim::ReadRecords(unit, 0, want.size()), want);

    const ImageTable& table = sys.GetController().GetImageTable();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.front().GetId(), 0);
    EXPECT_EQ(table.front().GetPoints(), c.points);
    EXPECT_EQ(table.front().GetByteLength(), c.points * 20);
    EXPECT_EQ(table.front().GetUUID(), uuid);
    EXPECT_EQ(events.Pairs(), (std::vector<std::pair<int, int>>{{Ev::DownloadFinished, 0}}));

    events.Clear();
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(events.WaitForEvent(Ev::VerifySucceeded));
    EXPECT_EQ(d.GetVerifyError(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Images, RecordLayouts,
    ::testing::Values(LayoutCase{"Compact13", 13, false, {{0, 60}, {12, 5}}, 4},
                      LayoutCase{"Full3", 3, true, {{0, 60}}, 0},
                      LayoutCase{"Full4", 4, true, {{0, 60}, {12, 20}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordPath, PlantedErrorsNameTheirBlocks) {
    const Image img = MakeImage(40, false);  // blocks at 0, 12, 24, 36
    ImageDownload& d = Start(img);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
    Flush();
    // One record of block 12 changed in the unit, and the read of block 36 never answered.
    UseShortTimeouts();
    const auto rec = Sim::ReadRecords(unit, 13, 5);
    Sim::WriteMemory(unit, 13 * 5, {static_cast<uint8_t>(rec[0] ^ 0x01)});
    unit.Inject(Sim::Fault::NoReply().At(18, 36));
    events.Clear();
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(events.WaitForEvent(Ev::VerifyFailed));
    EXPECT_EQ(events.Pairs(), (std::vector<std::pair<int, int>>{{Ev::VerifyFailed, 2}}));
    EXPECT_EQ(d.GetVerifyError(), 12);
    EXPECT_EQ(d.GetVerifyError(), 36);
    EXPECT_EQ(d.GetVerifyError(), -1);

    // A later verification starts afresh.
    events.Clear();
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(events.WaitForEvent(Ev::VerifyFailed));
    EXPECT_EQ(events.Pairs(), (std::vector<std::pair<int, int>>{{Ev::VerifyFailed, 1}}));
    EXPECT_EQ(d.GetVerifyError(), 12);
    EXPECT_EQ(d.GetVerifyError(), -1);
}

// A silent read in the verification costs its own block alone: the next block's reply shows
// that it never will be answered.
TEST_F(RecordPath, OneUnansweredReadCostsThatBlockAlone) {
    const Image img = MakeImage(100, false);  // blocks at 0, 12, ..., 96
    ImageDownload& d = Start(img);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
    Flush();
    for (const std::vector<uint16_t>& silent : {std::vector<uint16_t>{24}, {24, 60}}) {
        for (uint16_t block : silent) unit.Inject(Sim::Fault::NoReply().At(18, block));
        events.Clear();
        ASSERT_TRUE(d.StartVerify());
        ASSERT_TRUE(events.WaitForEvent(Ev::VerifyFailed));
        EXPECT_EQ(events.Pairs(), (std::vector<std::pair<int, int>>{
                                      {Ev::VerifyFailed, static_cast<int>(silent.size())}}));
        for (uint16_t block : silent) EXPECT_EQ(d.GetVerifyError(), block);
        EXPECT_EQ(d.GetVerifyError(), -1);
    }
}

// Every way a record download can fall short ends it with TransferEmpty, once, and nothing
// follows: neither DownloadFinished nor a late error.
struct ShortCase {
    const char* name;
    std::optional<Sim::Fault> fault;                // planted in the unit
    std::function<bool(const HostReport&)> refuse;  // requests the connection does not queue
    std::optional<std::size_t> blocks;  // block writes that reach the unit (any count when none:
                                        // blocks go out back to back)
    std::optional<std::size_t> messageErrors;  // MessageError events before the end (one for
                                               // each failed block; any count, 1 or more, when
                                               // none: every block on its way may fail)
    std::size_t descriptionWrites;      // writes of the length and the UUID that reach the unit
    bool keepsHeldImage;                // nothing was written: the image held before stays listed
};
void PrintTo(const ShortCase& c, std::ostream* os) {
    *os << c.name;
}

// A write of the controller register with that first payload byte (any value when none).
std::function<bool(const HostReport&)> RegisterWrite(uint16_t reg,
                                                     std::optional<uint8_t> value = std::nullopt) {
    return [reg, value](const HostReport& r) {
        const ReportHeader h = r.GetHeader();
        const auto payload = r.GetPayload<std::vector<unsigned char>>();
        return h.ID == 4 && h.HDR == (17 & 0x0F) && h.ADDR == reg &&
               (!value || (!payload.empty() && payload[0] == *value));
    };
}

constexpr uint8_t kCompactStatus = 4;

class RecordShortEnds : public RecordPath, public ::testing::WithParamInterface<ShortCase> {};

// The kit's table lists the image the unit held before the download only while nothing has
// overwritten it, and never the new image. Once a block failed, nothing describing the image
// reaches the unit; once a description write failed, none after it.
TEST_P(RecordShortEnds, EndWithTransferEmptyAndNothingAfter) {
    const ShortCase& c = GetParam();
    const Image img = MakeImage(121, false);  // blocks at 0, 12, ..., 120
    const Image held = MakeImage(5, false, "held");
    {
        const NyxController& ctl = sys.GetController();
        sys.SetController(NyxController(ctl.GetModel(), ctl.GetDescription(), ctl.GetCapabilities(),
                                        ctl.GetVersion(),
                                        ImageTable{ImageTableEntry(0, 0, 5, 100, 0,
                                                                   held.GetUUID(), "held")}));
    }
    // Only the unanswered cases wait for the receive time-out; it is short there.
    if (c.fault && c.fault->silent) UseShortTimeouts();
    if (c.fault) unit.Inject(*c.fault);
    cm.RefuseSends(c.refuse);
    ImageDownload& d = Start(img);
    ASSERT_TRUE(d.StartDownload());
    AwaitFailedEnd();
    const auto all = events.Pairs();
    ASSERT_GE(all.size(), 1u);
    if (c.messageErrors) {
        ASSERT_EQ(all.size(), *c.messageErrors + 1);
    } else {
        ASSERT_GE(all.size(), 2u);
    }
    for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].first, Ev::MessageError);
    EXPECT_EQ(all.back(), std::make_pair(int{Ev::TransferEmpty}, 0));
    if (c.blocks) {
        EXPECT_EQ(BlockWrites().size(), *c.blocks);
    }
    std::size_t described = 0;
    for (const auto& r : unit.Log().Snapshot())
        described += r.fc == 17 && !r.read && (r.addr == 48 || r.addr == 56);
    EXPECT_EQ(described, c.descriptionWrites);
    const ImageTable& table = sys.GetController().GetImageTable();
    if (c.keepsHeldImage) {
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table.front().GetUUID(), held.GetUUID());
    } else {
        EXPECT_TRUE(table.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, RecordShortEnds,
    ::testing::Values(
        // The playing test's read of register 54 comes before the opening write.
        ShortCase{"OpeningWriteRefused", Sim::Fault::Refused().At(17, 54).Times(2), {}, 0, 0, 0,
                  true},
        ShortCase{"OpeningWriteFlagged", Sim::Fault::ErrorFlag().At(17, 54).Times(2), {}, 0, 0, 0,
                  true},
        ShortCase{"OpeningWriteUnanswered", Sim::Fault::NoReply().At(17, 54).Times(2), {}, 0, 0, 0,
                  true},
        ShortCase{"FirstBlockRefused", Sim::Fault::Refused().At(18, 0), {}, std::nullopt, 1, 0,
                  false},
        ShortCase{"MiddleBlockFlagged", Sim::Fault::ErrorFlag().At(18, 60), {}, std::nullopt, 1, 0,
                  false},
        ShortCase{"MiddleBlockCorrupted", Sim::Fault::BadCrc().At(18, 60), {}, std::nullopt, 1, 0,
                  false},
        ShortCase{"MiddleBlockUnanswered", Sim::Fault::NoReply().At(18, 60), {}, std::nullopt, 1,
                  0, false},
        ShortCase{"FinalBlockUnanswered", Sim::Fault::NoReply().At(18, 120), {}, 11, 1, 0, false},
        ShortCase{"FinalBlockRefused", Sim::Fault::Refused().At(18, 120), {}, 11, 1, 0, false},
        ShortCase{"EveryBlockRefused", Sim::Fault::Refused().On(18).Always(), {}, std::nullopt,
                  std::nullopt, 0, false},
        ShortCase{"LengthNotQueued", std::nullopt, RegisterWrite(48), 11, 0, 0, false},
        ShortCase{"UuidNotQueued", std::nullopt, RegisterWrite(56), 11, 0, 1, false},
        ShortCase{"ClosingStatusNotQueued", std::nullopt, RegisterWrite(54, kCompactStatus), 11, 0,
                  2, false},
        ShortCase{"LengthRefused", Sim::Fault::Refused().At(17, 48), {}, 11, 0, 1, false},
        ShortCase{"LengthFlagged", Sim::Fault::ErrorFlag().At(17, 48), {}, 11, 0, 1, false},
        ShortCase{"UuidUnanswered", Sim::Fault::NoReply().At(17, 56), {}, 11, 0, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A cut-short tail never passes for a finished download, however the final block's answer and
// the cut meet.
TEST_F(RecordPath, CutShortTailNeverFinishes) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        cm.RefuseSends(RegisterWrite(56));
        ImageDownload& d = Start(MakeImage(13 + round, false));
        ASSERT_TRUE(d.StartDownload());
        AwaitFailedEnd();
        EXPECT_TRUE(events.Of(Ev::DownloadFinished).empty());
        EXPECT_EQ(events.Of(Ev::TransferEmpty).size(), 1u);
    }
}

// A handler that starts the verification when it hears the end must find the new table: the
// unit may answer the final block while the worker is still writing the length and the UUID.
TEST_F(RecordPath, FinishedComesOnceTheTableHoldsTheImage) {
    struct TableAtEnd : IEventHandler {
        explicit TableAtEnd(NyxSystem& s) : sys(s) {}
        void EventAction(void*, const int, const int) override {
            const ImageTable& t = sys.GetController().GetImageTable();
            held = !t.empty() && t.front().GetUUID() == want ? 1 : 0;
        }
        NyxSystem& sys;
        std::array<std::uint8_t, 16> want{};
        std::atomic<int> held{-1};
    };
    for (int round = 0; round < 5; ++round) {
        const Image img = MakeImage(40 + round, true);
        ImageDownload& d = Start(img);
        TableAtEnd atEnd(sys);
        atEnd.want = img.GetUUID();
        d.Subscribe(Ev::DownloadFinished, &atEnd);
        ASSERT_TRUE(d.StartDownload());
        ASSERT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
        d.Unsubscribe(Ev::DownloadFinished, &atEnd);
        EXPECT_EQ(atEnd.held.load(), 1) << "round " << round;
    }
}

// The length register holds the point count minus one: an empty image would be described as
// one of 65536 points, and no block would ever end the download. It does not start.
TEST_F(RecordPath, EmptyImageIsRefusedWithoutSending) {
    const Image img("empty");
    ImageDownload& d = Start(img);
    LogCapture log;
    EXPECT_FALSE(d.StartDownload());
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"error Image Download: not started, the image [empty] "
                                        "has no points"}));
    Flush();
    EXPECT_EQ(unit.Log().Size(), 1u);  // only the flush
    EXPECT_TRUE(events.Events().empty());
}

// A block-road run lasts until its end is raised, not until its requests are queued: a second
// start while the unit is still answering is refused, and the first ends once.
TEST_F(RecordPath, SecondStartBeforeTheEndIsRefused) {
    cm.SetTimeouts(1000, 5000, 5000, 0);  // the late answers below are not time-outs
    const Image img = MakeImage(13, false);  // blocks at 0 and 12
    ImageDownload& d = Start(img);
    struct Case {
        const char* name;
        std::function<bool()> start;
        int end;
        Sim::Fault late;  // the answer the run waits for
        std::function<bool(const std::vector<Sim::Request>&)> queued;  // all of it is out
    } const cases[] = {
        {"download", [&d] { return d.StartDownload(); }, Ev::DownloadFinished,
         Sim::Fault::Late(std::chrono::seconds(2)).At(17, 54),
         [](const std::vector<Sim::Request>& log) {
             int n = 0;
             for (const auto& r : log) n += r.fc == 17 && r.addr == 54 && !r.read;
             return n >= 2;
         }},
        {"verification", [&d] { return d.StartVerify(); }, Ev::VerifySucceeded,
         Sim::Fault::Late(std::chrono::seconds(2)).At(18, 12),
         [](const std::vector<Sim::Request>& log) {
             for (const auto& r : log)
                 if (r.fc == 18 && r.read && r.addr == 12) return true;
             return false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        unit.Log().Clear();
        // The playing test's read of register 54 and the opening write pass untouched.
        Sim::Fault untouched;
        untouched.At(17, 54).Times(2);
        if (std::string(c.name) == "download") unit.Inject(untouched);
        unit.Inject(c.late);
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(WaitUntil([&] { return c.queued(unit.Log().Snapshot()); }));
        EXPECT_FALSE(c.start()) << "the first has not ended";
        ASSERT_TRUE(events.WaitForEvent(c.end));
        Flush();
        EXPECT_EQ(events.Of(c.end).size(), 1u);
        unit.ClearFaults();
    }
}

TEST_F(RecordPath, PlayingControllerRefusesUnlessItCanDoBoth) {
    playback.Begin();
    const Image img = MakeImage(3, false);
    EXPECT_FALSE(Start(img).StartDownload());
    EXPECT_TRUE(unit.Log().Matching(18).empty());

    ControllerModel both;
    both.simultaneousPlayback = true;
    Describe(both);
    ASSERT_TRUE(Start(img).StartDownload());
    EXPECT_TRUE(events.WaitForEvent(Ev::DownloadFinished));
}

TEST_F(RecordPath, NothingStartsWithoutBoards) {
    const Image img = MakeImage(3, false);
    sys.SetSynthesiser(NyxSynthesiser());
    ImageDownload& d = Start(img);
    EXPECT_FALSE(d.StartDownload());
    EXPECT_EQ(d.GetVerifyError(), -1);
    sys.SetController(NyxController());
    EXPECT_FALSE(d.StartVerify());
    Flush();
    EXPECT_EQ(unit.Log().Size(), 1u);  // only the flush
}

TEST_F(RecordPath, DestroyingThroughTheInterfaceStopsTheWorkers) {
    const Image img = MakeImage(30, true);
    std::unique_ptr<IBulkTransfer> d = std::make_unique<ImageDownload>(sys, img);
    ASSERT_TRUE(d->StartDownload());
    d.reset();
    SUCCEED();
}

}  // namespace
}  // namespace Nyx::Testing
