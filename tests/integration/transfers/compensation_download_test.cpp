// Compensation-table download into the synthesiser, its read-back, and compensation files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "nyx/data/CompensationTable.h"
#include "nyx/device/FileSystemReader.h"
#include "identification/IdentificationWorld.h"
#include "nyx/transfers/CompensationTableDownload.h"
#include "transfers/TransferWorld.h"
#include "unitsim/Compensation.h"
#include "unitsim/Eeprom.h"

namespace Nyx::Testing {
namespace {

using Sim::Fault;
using namespace std::chrono_literals;

// A table whose every cell differs from its neighbours in every field.
CompensationTable Filled(int depth, const NyxSynthesiser::Capabilities& caps) {
    CompensationTable table(depth, caps.LowerFreq, caps.UpperFreq);
    for (std::size_t i = 0; i < table.Size(); ++i) {
        const double d = static_cast<double>(i);
        table[i] = CompensationPoint(Percent(std::fmod(d * 0.7, 100.0)), Degrees(d * 1.3),
                                     static_cast<uint32_t>(i * 37), std::fmod(d * 0.01, 1.0));
    }
    return table;
}

NyxSynthesiser::Capabilities Depth(int lutDepth) {
    NyxSynthesiser::Capabilities caps;
    caps.LUTDepth = lutDepth;
    return caps;
}

class CompensationDownload : public TransferWorld {
  protected:
    static constexpr int kEvents[] = {0, CompensationEvent::DownloadFinished,
                                      CompensationEvent::DownloadError,
                                      CompensationEvent::VerifySucceeded,
                                      CompensationEvent::VerifyFailed};

    void SetUp() override {
        TransferWorld::SetUp();
        unit.Log().Clear();
    }
    void TearDown() override {
        download.reset();
        TransferWorld::TearDown();
    }

    // A download of the table for the channel (0: all) on a synthesiser of the given depth.
    CompensationTableDownload& Make(int lutDepth, int channel, int tableDepth = -1) {
        download.reset();
        const NyxSynthesiser::Capabilities caps = Depth(lutDepth);
        SetCaps(caps);
        table = Filled(tableDepth >= 0 ? tableDepth : (channel == 0 ? lutDepth : lutDepth - 2),
                       caps);
        download = std::make_unique<CompensationTableDownload>(
            sys, table, channel == 0 ? RFChannel() : RFChannel(channel));
        for (int e : kEvents) download->Subscribe(e, &events);
        return *download;
    }

    bool Ended(int event, std::size_t n = 1) {
        return events.WaitForCount(event, n, kDownloadBound);
    }

    std::vector<uint8_t> Encoded(std::size_t cell) const {
        std::vector<uint8_t> out;
        table.AppendDeviceEncoding(sys, cell, out);
        return out;
    }

    std::vector<Sim::Request> Writes() const {
        std::vector<Sim::Request> out;
        for (auto& r : Sent(6))
            if (!r.read) out.push_back(r);
        return out;
    }

    CompensationTable table;
    EventRecorder events;
    std::unique_ptr<CompensationTableDownload> download;
};

// The catalogue's depth: one mode write, then 512 writes of 64 bytes from address 0 to 32704,
// and the unit's memory holds the table byte for byte.
TEST_F(CompensationDownload, GlobalTableLandsInTheUnitsMemory) {
    auto& d = Make(12, 0);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(Ended(CompensationEvent::DownloadFinished));
    EXPECT_EQ(RegisterWrites(), (std::vector<std::pair<uint16_t, uint16_t>>{{69, 0}}));
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 512u);
    for (std::size_t r = 0; r < writes.size(); ++r) {
        EXPECT_EQ(writes[r].addr, r * 64);
        EXPECT_EQ(writes[r].payload.size(), 64u);
    }
    for (std::size_t i = 0; i < table.Size(); ++i)
        ASSERT_EQ(Sim::CompensationCell(unit, 0, static_cast<uint32_t>(i)), Encoded(i)) << i;
    EXPECT_TRUE(Sent(7).front().addr == 69 && !Sent(7).front().read);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.Events(),
              (std::vector<RecordedEvent>{{CompensationEvent::DownloadFinished, 0, 0, {}, 1}}));
}

// Channel 2: the mode write goes under the channel's mask, then one cell a request beside the
// other channels' cells, whose memory stays untouched.
TEST_F(CompensationDownload, ChannelTableLandsBesideTheOtherChannels) {
    auto& d = Make(8, 2);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(Ended(CompensationEvent::DownloadFinished));
    EXPECT_EQ(RegisterWrites(),
              (std::vector<std::pair<uint16_t, uint16_t>>{{31, 2}, {69, 0x000F}}));
    EXPECT_EQ(Sim::CompensationMode(unit), 0x0002);
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 64u);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].addr, 8 + 32 * i);
        EXPECT_EQ(Sim::CompensationCell(unit, 2, static_cast<uint32_t>(i)), Encoded(i)) << i;
        EXPECT_EQ(Sim::CompensationCell(unit, 1, static_cast<uint32_t>(i)), Sim::Bytes(8, 0));
    }
}

// For one channel the synthesiser must report per-channel compensation in a good reply of two
// bytes; otherwise neither start goes ahead and no register is written.
TEST_F(CompensationDownload, ChannelStartNeedsTheSynthesisersSupport) {
    UseShortTimeouts();
    struct Case {
        const char* what;
        std::function<void(Sim::Unit&)> set;
    } const cases[] = {
        {"model without support", [](Sim::Unit& u) { u.SetMagic(Sim::Board::Synthesiser, Sim::Magic::Nyx1); }},
        {"reply with error flag", [](Sim::Unit& u) { u.Inject(Fault::ErrorFlag().At(7, 69).Always()); }},
        {"short reply", [](Sim::Unit& u) { u.Inject(Fault::Truncated(1).At(7, 69).Always()); }},
        {"no reply", [](Sim::Unit& u) { u.Inject(Fault::NoReply().At(7, 69).Always()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unit.ClearFaults();
        unit.SetMagic(Sim::Board::Synthesiser, Sim::Magic::Nyx4);
        c.set(unit);
        auto& d = Make(8, 3);
        unit.Log().Clear();
        EXPECT_FALSE(d.StartDownload());
        EXPECT_FALSE(d.StartVerify());
        EXPECT_TRUE(RegisterWrites().empty());
        EXPECT_TRUE(Sent(6).empty());
        EXPECT_TRUE(events.Events().empty());
    }
    unit.ClearFaults();
}

// A table deeper than 16-bit addresses reach is refused before anything is sent: its addresses
// would wrap onto its first cells, and a read-back would wrap alike and match.
TEST_F(CompensationDownload, TableBeyondTheAddressSpaceIsRefusedUnsent) {
    for (int channel : {0, 2}) {
        SCOPED_TRACE(channel);
        auto& d = Make(14, channel, 4);
        EXPECT_FALSE(d.StartDownload());
        EXPECT_FALSE(d.StartVerify());
        EXPECT_EQ(d.Store(false, "deep"), -1);
        EXPECT_TRUE(unit.Log().Snapshot().empty());
    }
}

// Every start that cannot be made says why in one line, and sends nothing.
TEST_F(CompensationDownload, RefusedStartsSayWhy) {
    UseShortTimeouts();
    struct Case {
        const char* what;
        int lutDepth, channel, tableDepth;
        std::function<void(Sim::Unit&)> set;
        const char* why;
    } const cases[] = {
        {"no synthesiser", 8, 0, -1, nullptr, "no identified synthesiser"},
        {"table beyond the address space", 14, 0, 4, nullptr,
         "the table does not fit the synthesiser's compensation memory"},
        {"model without one channel's compensation", 8, 3, -1,
         [](Sim::Unit& u) { u.SetMagic(Sim::Board::Synthesiser, Sim::Magic::Nyx1); },
         "the synthesiser has no compensation of one channel"},
        {"compensation mode unanswered", 8, 3, -1,
         [](Sim::Unit& u) { u.Inject(Fault::NoReply().At(7, 69).Always()); },
         "the synthesiser's compensation mode could not be read"},
        // Last: the connection stays closed.
        {"closed connection", 8, 0, -1, nullptr, "the system is not connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unit.ClearFaults();
        unit.SetMagic(Sim::Board::Synthesiser, Sim::Magic::Nyx4);
        if (c.set) c.set(unit);
        auto& d = Make(c.lutDepth, c.channel, c.tableDepth);
        if (c.why == std::string("no identified synthesiser")) sys.SetSynthesiser(NyxSynthesiser());
        if (c.why == std::string("the system is not connected")) cm.Disconnect();
        unit.Log().Clear();
        LogCapture log;
        EXPECT_FALSE(d.StartDownload());
        EXPECT_FALSE(d.StartVerify());
        // The exchanges' own lines aside.
        std::vector<std::string> refusals;
        for (const auto& l : log.Lines())
            if (l.rfind("error Compensation Table ", 0) == 0) refusals.push_back(l);
        EXPECT_EQ(refusals,
                  (std::vector<std::string>{
                      std::string("error Compensation Table Download: not started, ") + c.why,
                      std::string("error Compensation Table Verify: not started, ") + c.why}));
        EXPECT_TRUE(RegisterWrites().empty());
        EXPECT_TRUE(Sent(6).empty());
        EXPECT_TRUE(events.Events().empty());
    }
    unit.ClearFaults();
}

// So does a start while one of its kind runs.
TEST_F(CompensationDownload, BusyAndUnqueuedStartsSayWhy) {
    auto& d = Make(8, 0);
    unit.Inject(Fault::Stall().On(6));
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(WaitForRequests(6, 1));
    {
        LogCapture log;
        EXPECT_FALSE(d.StartDownload());
        EXPECT_TRUE(log.Has("error Compensation Table Download: not started, a download is running"));
    }
    unit.EndStall();
    ASSERT_TRUE(Ended(CompensationEvent::DownloadFinished));
    unit.Log().Clear();
    unit.Inject(Fault::Stall().On(6));
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(WaitForRequests(6, 1));
    {
        LogCapture log;
        EXPECT_FALSE(d.StartVerify());
        EXPECT_TRUE(
            log.Has("error Compensation Table Verify: not started, a verification is running"));
    }
    unit.EndStall();
    ASSERT_TRUE(events.WaitForCount(CompensationEvent::VerifySucceeded, 1, kDownloadBound));
}

TEST_F(CompensationDownload, VerifyFindsPlantedCellErrors) {
    auto& d = Make(8, 0);
    EXPECT_EQ(d.GetVerifyError(), -1);  // never verified
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(Ended(CompensationEvent::DownloadFinished));
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(Ended(CompensationEvent::VerifySucceeded));
    EXPECT_EQ(d.GetVerifyError(), -1);

    // Two cells in different blocks, one byte each.
    for (uint32_t cell : {9u, 200u}) {
        Sim::Bytes b = Sim::CompensationCell(unit, 0, cell);
        b[3] ^= 0x40;
        Sim::WriteCompensationMemory(unit, cell * 8, b);
    }
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(Ended(CompensationEvent::VerifyFailed));
    EXPECT_EQ(events.Of(CompensationEvent::VerifyFailed).at(0).param, 2);
    EXPECT_EQ(d.GetVerifyError(), 64);
    EXPECT_EQ(d.GetVerifyError(), 1600);
    EXPECT_EQ(d.GetVerifyError(), -1);
    // Reads go out as the writes did: 64 bytes a block.
    for (const auto& r : Sent(6)) {
        if (r.read) {
            EXPECT_EQ(r.len, 64);
        }
    }
}

TEST_F(CompensationDownload, ChannelVerifyReadsItsOwnCells) {
    auto& d = Make(8, 4);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(Ended(CompensationEvent::DownloadFinished));
    // A cell of another channel differs: not this table's concern.
    Sim::WriteCompensationMemory(unit, 5 * 32, Sim::Bytes(8, 0xEE));
    Sim::WriteCompensationMemory(unit, 7 * 32 + 24, Sim::Bytes(8, 0xEE));
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(Ended(CompensationEvent::VerifyFailed));
    EXPECT_EQ(events.Of(CompensationEvent::VerifyFailed).at(0).param, 1);
    EXPECT_EQ(d.GetVerifyError(), 7 * 32 + 24);
    EXPECT_EQ(d.GetVerifyError(), -1);
}

// Every write a download needs is followed to its answer: the first one the synthesiser
// refused, flagged or did not answer (or whose reply came back unreadable) ends the run with
// its one DownloadError, never DownloadFinished, and nothing is written once it is seen. The
// mode writes are each answered before the next request, so after a failed one nothing at all
// is sent; table writes go out up to 512 bytes ahead of their answers.
TEST_F(CompensationDownload, AFailedWriteEndsTheRunWithItsError) {
    UseShortTimeouts();
    // The start of a channel download reads register 69 first: the fault skips that read.
    const auto afterTheRead = [](Fault f) {
        return std::vector<Fault>{Fault::Late(0ms).At(7, 69), f.At(7, 69)};
    };
    struct Case {
        const char* name;
        int channel;
        std::vector<Fault> faults;
        std::vector<std::pair<uint16_t, uint16_t>> registerWrites;  // as they reached the unit
        std::optional<uint16_t> failedTableWrite;  // the address, for a table write's failure
    } const cases[] = {
        {"global mode refused", 0, {Fault::Refused().At(7, 69)}, {{69, 0}}, std::nullopt},
        {"global mode flagged", 0, {Fault::ErrorFlag().At(7, 69)}, {{69, 0}}, std::nullopt},
        {"global mode unanswered", 0, {Fault::NoReply().At(7, 69)}, {{69, 0}}, std::nullopt},
        {"channel mask refused", 2, {Fault::Refused().At(7, 31)}, {{31, 2}}, std::nullopt},
        {"channel mask flagged", 2, {Fault::ErrorFlag().At(7, 31)}, {{31, 2}}, std::nullopt},
        {"channel mode refused", 2, afterTheRead(Fault::Refused()), {{31, 2}, {69, 0x000F}},
         std::nullopt},
        {"channel mode unanswered", 2, afterTheRead(Fault::NoReply()), {{31, 2}, {69, 0x000F}},
         std::nullopt},
        {"first table write refused", 0, {Fault::Refused().At(6, 0)}, {{69, 0}}, 0},
        {"table write flagged", 0, {Fault::ErrorFlag().At(6, 64 * 5)}, {{69, 0}}, 64 * 5},
        {"table write corrupted", 0, {Fault::BadCrc().At(6, 64 * 5)}, {{69, 0}}, 64 * 5},
        {"table write unanswered", 0, {Fault::NoReply().At(6, 64 * 5)}, {{69, 0}}, 64 * 5},
        {"every table write refused", 0, {Fault::Refused().On(6).Always()}, {{69, 0}}, 0},
        {"channel cell refused", 2, {Fault::Refused().At(6, 8 + 32 * 20)}, {{31, 2}, {69, 0x000F}},
         8 + 32 * 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit.ClearFaults();
        auto& d = Make(8, c.channel);
        events.Clear();
        for (const Fault& f : c.faults) unit.Inject(f);
        unit.Log().Clear();
        ASSERT_TRUE(d.StartDownload());
        ASSERT_TRUE(Ended(CompensationEvent::DownloadError));
        // The writes already on their way reach the unit (bounded below); after them, nothing.
        Drain();
        download.reset();  // its workers joined: every event it raised is recorded
        EXPECT_EQ(events.Events().size(), 1u);
        EXPECT_TRUE(events.Of(CompensationEvent::DownloadFinished).empty());
        EXPECT_EQ(RegisterWrites(), c.registerWrites);
        const auto writes = Writes();
        if (!c.failedTableWrite) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        // The failed write is among them, and at most 512 bytes of writes went out behind it.
        const std::size_t perWrite = c.channel == 0 ? 64 : 8;
        std::size_t at = 0;
        while (at < writes.size() && writes[at].addr != *c.failedTableWrite) ++at;
        ASSERT_LT(at, writes.size());
        EXPECT_LE(writes.size() - at - 1, 512 / perWrite);
        if (c.channel == 0) {
            EXPECT_LT(writes.size(), 32u);
        }
    }
    unit.ClearFaults();
}

// Whoever hears an end can start again at once, from the handler itself, with blocking calls
// (for one channel a start reads the synthesiser's register 69): the second run is taken and
// ends on its own.
TEST_F(CompensationDownload, StartsAgainFromItsOwnEndEvents) {
    struct StartAgain : IEventHandler {
        explicit StartAgain(std::function<bool()> s) : start(std::move(s)) {}
        using IEventHandler::EventAction;
        void EventAction(void*, const int, const int) override {
            if (!tried.exchange(true)) accepted = start();
        }
        std::function<bool()> start;
        std::atomic<bool> tried{false};
        std::atomic<bool> accepted{false};
    };
    auto& d = Make(8, 2);
    StartAgain download([&d] { return d.StartDownload(); });
    StartAgain verify([&d] { return d.StartVerify(); });
    d.Subscribe(CompensationEvent::DownloadFinished, &download);
    d.Subscribe(CompensationEvent::VerifySucceeded, &verify);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(Ended(CompensationEvent::DownloadFinished, 2));
    EXPECT_TRUE(download.accepted);
    EXPECT_EQ(Writes().size(), 2 * 64u);
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(Ended(CompensationEvent::VerifySucceeded, 2));
    EXPECT_TRUE(verify.accepted);
    EXPECT_EQ(events.Events().size(), 4u);
    d.Unsubscribe(CompensationEvent::DownloadFinished, &download);
    d.Unsubscribe(CompensationEvent::VerifySucceeded, &verify);
}

// The error that ends a run frees the download first, also when the run is still sending: a
// handler that starts again on it is taken, and the second run ends on its own.
TEST_F(CompensationDownload, StartsAgainFromTheErrorThatEndsARun) {
    struct StartAgain : IEventHandler {
        explicit StartAgain(CompensationTableDownload& d) : download(d) {}
        using IEventHandler::EventAction;
        void EventAction(void*, const int, const int) override {
            if (!tried.exchange(true)) accepted = download.StartDownload();
        }
        CompensationTableDownload& download;
        std::atomic<bool> tried{false};
        std::atomic<bool> accepted{false};
    };
    for (const Fault& f : {Fault::Refused().At(6, 0), Fault::Refused().At(7, 69)}) {
        SCOPED_TRACE(f.fc.value_or(0));
        unit.ClearFaults();
        auto& d = Make(8, 0);
        events.Clear();
        StartAgain again(d);
        d.Subscribe(CompensationEvent::DownloadError, &again);
        unit.Inject(f);
        ASSERT_TRUE(d.StartDownload());
        ASSERT_TRUE(Ended(CompensationEvent::DownloadFinished));
        EXPECT_TRUE(again.accepted);
        download.reset();
        EXPECT_EQ(events.Of(CompensationEvent::DownloadError).size(), 1u);
        EXPECT_EQ(events.Of(CompensationEvent::DownloadFinished).size(), 1u);
    }
}

TEST_F(CompensationDownload, FailedFinalWriteRaisesOnlyItsError) {
    UseShortTimeouts();
    unit.Inject(Fault::NoReply().At(6, 31 * 64));
    auto& d = Make(8, 0);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(Ended(CompensationEvent::DownloadError));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(events.Of(CompensationEvent::DownloadFinished).empty());
    EXPECT_EQ(events.Events().size(), 1u);
}

TEST_F(CompensationDownload, SecondStartWhileRunningSendsNothing) {
    auto& d = Make(10, 0);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(WaitForRequests(6, 1));
    EXPECT_FALSE(d.StartDownload());
    ASSERT_TRUE(Ended(CompensationEvent::DownloadFinished));
    EXPECT_EQ(RegisterWrites().size(), 1u);
    EXPECT_EQ(Writes().size(), 128u);
    EXPECT_EQ(events.Of(CompensationEvent::DownloadFinished).size(), 1u);
}

// A request the connection will not queue fails at once: nothing waits for it.
TEST_F(CompensationDownload, UnqueuedWriteEndsTheDownloadWithItsError) {
    auto& d = Make(8, 0);
    cm.RefuseAfter(0);  // the mode write
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(Ended(CompensationEvent::DownloadError));
    EXPECT_EQ(events.Of(CompensationEvent::DownloadError).back().param, -1);
    cm.RefuseAfter(4);  // the mode write and three blocks
    events.Clear();
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(Ended(CompensationEvent::DownloadError));
    cm.RefuseAfter(-1);
    EXPECT_EQ(events.Events().size(), 1u);
    EXPECT_EQ(events.Of(CompensationEvent::DownloadError).back().param, -1);
    ASSERT_TRUE(WaitForRequests(6, 3));  // the queued ones still reach the unit
    EXPECT_EQ(Writes().size(), 3u);
    ASSERT_TRUE(d.StartDownload());  // free again
    ASSERT_TRUE(Ended(CompensationEvent::DownloadFinished));
}

// A read the connection will not queue fails its block at once; the verification still ends.
TEST_F(CompensationDownload, UnqueuedReadFailsItsBlockAndVerificationEnds) {
    auto& d = Make(8, 0);
    ASSERT_TRUE(d.StartDownload());
    ASSERT_TRUE(Ended(CompensationEvent::DownloadFinished));
    cm.RefuseAfter(2);
    ASSERT_TRUE(d.StartVerify());
    ASSERT_TRUE(Ended(CompensationEvent::VerifyFailed));
    cm.RefuseAfter(-1);
    EXPECT_EQ(events.Of(CompensationEvent::VerifyFailed).at(0).param, 1);
    EXPECT_EQ(d.GetVerifyError(), 128);
    EXPECT_EQ(d.GetVerifyError(), -1);
}

// Deleting through the interface while the workers send and read stops them both.
TEST_F(CompensationDownload, DeletingMidTransferStopsSending) {
    SetCaps(Depth(12));
    table = Filled(12, Depth(12));
    std::unique_ptr<IBulkTransfer> d = std::make_unique<CompensationTableDownload>(sys, table);
    ASSERT_TRUE(d->StartDownload());
    ASSERT_TRUE(d->StartVerify());
    ASSERT_TRUE(WaitForRequests(6, 20));
    d.reset();
    Drain();
    const std::size_t sent = Sent(6).size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Sent(6).size(), sent);
    EXPECT_LT(sent, 1024u);
}

// Store before any start prepares the table itself: 8 bytes a cell, back through the kit's
// file system byte for byte.
TEST_F(CompensationDownload, StoreWritesThePreparedTableAsAFile) {
    auto& d = Make(12, 0);
    const int slot = d.Store(true, "global");
    ASSERT_GE(slot, 0);
    const auto entries = Sim::ReadFileTable(unit);
    ASSERT_GT(entries.size(), static_cast<std::size_t>(slot));
    const auto& entry = entries[static_cast<std::size_t>(slot)];
    EXPECT_EQ(entry.type, 1);
    EXPECT_TRUE(entry.isDefault);
    EXPECT_EQ(entry.length, 32768u + 2);
    std::vector<uint8_t> expected;
    for (std::size_t i = 0; i < table.Size(); ++i) table.AppendDeviceEncoding(sys, i, expected);
    std::vector<uint8_t> body;
    ASSERT_TRUE(FileSystemReader(sys, slot).Read(body));
    EXPECT_EQ(body, expected);
    EXPECT_TRUE(Sent(6).empty());
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(CompensationDownload, StoreWithoutRoomWritesNothing) {
    Install({{15, 1024, 0x20000 - 1024, false, "full"}});
    auto& d = Make(8, 1);
    unit.Log().Clear();
    EXPECT_EQ(d.Store(false, "ch1"), -1);
    EXPECT_EQ(EepromWrites(), 0u);
}

}  // namespace
}  // namespace Nyx::Testing
