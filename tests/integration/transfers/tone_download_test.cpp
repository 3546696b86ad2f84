// Tone-buffer download into the synthesiser's tone registers, and tone-buffer files.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/RestartOnEnd.h"
#include "nyx/data/ImagePoint.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/device/FileSystemReader.h"
#include "nyx/transfers/ToneBufferDownload.h"
#include "transfers/ToneBufferFormat.h"
#include "transfers/TransferWorld.h"
#include "unitsim/Compensation.h"
#include "unitsim/Eeprom.h"

namespace Nyx::Testing {
namespace {

using Sim::Fault;
using namespace std::chrono_literals;

ToneBuffer Tones() {
    ToneBuffer buffer("tones");
    for (std::size_t i = 0; i < ToneBuffer::kSize; ++i) {
        const double d = static_cast<double>(i);
        buffer[i] = ImagePoint(FAP(20.0 + d * 0.5, d / 3.0, d), FAP(30.0 + d, 50.0, 360.0 - d),
                               FAP(40.0, d / 4.0, 90.0), FAP(180.0 - d / 2.0, 100.0, d / 2.0),
                               0.0f, 1.0f, static_cast<uint32_t>(i * 0x111));
    }
    return buffer;
}

class ToneDownload : public TransferWorld {
  protected:
    void SetUp() override {
        TransferWorld::SetUp();
        for (int e : {ToneBufferEvent::DownloadFinished, ToneBufferEvent::DownloadError})
            download.Subscribe(e, &events);
        unit.Log().Clear();
    }
    void TearDown() override {
        for (int e : {ToneBufferEvent::DownloadFinished, ToneBufferEvent::DownloadError})
            download.Unsubscribe(e, &events);
        TransferWorld::TearDown();
    }

    bool Finished(std::size_t n = 1) {
        return events.WaitForCount(ToneBufferEvent::DownloadFinished, n, kDownloadBound);
    }

    // Indexes the unit was told to commit, in order.
    std::vector<uint16_t> Commits() const {
        std::vector<uint16_t> out;
        for (const auto& [reg, value] : RegisterWrites())
            if (reg == 25) out.push_back(value);
        return out;
    }

    ToneBuffer buffer = Tones();
    ToneBuffer other{"other"};
    EventRecorder events;
    ToneBufferDownload download{sys, buffer};
};

// Every entry reaches the unit's table byte for byte, staged through register 32 and committed
// by register 25 with its index; the finished event follows the final answer, once.
TEST_F(ToneDownload, WholeBufferLandsInTheUnitsToneTable) {
    ASSERT_TRUE(download.StartDownload());
    ASSERT_TRUE(Finished());
    const auto writes = RegisterWrites();
    ASSERT_EQ(writes.size(), 512u);
    for (std::size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(writes[2 * i].first, 32);
        EXPECT_EQ(writes[2 * i + 1], std::make_pair(uint16_t{25}, static_cast<uint16_t>(i)));
        EXPECT_EQ(Sim::ToneEntry(unit, static_cast<uint32_t>(i)), ToneEntryBytes(sys, buffer[i]))
            << i;
    }
    std::this_thread::sleep_for(50ms);  // nothing else follows
    EXPECT_EQ(events.Events(),
              (std::vector<RecordedEvent>{{ToneBufferEvent::DownloadFinished, 0, 0, {}, 1}}));
}

TEST_F(ToneDownload, RangesCommitTheirEntriesBufferIndexes) {
    struct Case {
        const char* what;
        std::function<bool(ToneBufferDownload&, const ToneBuffer&)> start;
        std::vector<uint16_t> commits;
    } const cases[] = {
        {"entries 10 to 12",
         [](ToneBufferDownload& d, const ToneBuffer& b) {
             return d.StartDownload(b.cbegin() + 10, b.cbegin() + 13);
         },
         {10, 11, 12}},
        {"one entry",
         [](ToneBufferDownload& d, const ToneBuffer& b) { return d.StartDownload(b.cbegin() + 255); },
         {255}},
    };
    std::size_t finished = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unit.Log().Clear();
        ASSERT_TRUE(c.start(download, buffer));
        ASSERT_TRUE(Finished(++finished));
        EXPECT_EQ(Commits(), c.commits);
        EXPECT_EQ(RegisterWrites().size(), 2 * c.commits.size());
        for (uint16_t i : c.commits) EXPECT_EQ(Sim::ToneEntry(unit, i), ToneEntryBytes(sys, buffer[i]));
    }
    EXPECT_TRUE(events.Of(ToneBufferEvent::DownloadError).empty());
}

// An empty range is a complete download: true, nothing sent, the finished event raised.
TEST_F(ToneDownload, EmptyRangeFinishesWithoutSending) {
    ASSERT_TRUE(download.StartDownload(buffer.cbegin() + 7, buffer.cbegin() + 7));
    ASSERT_TRUE(Finished());
    EXPECT_TRUE(Sent(7).empty());
}

TEST_F(ToneDownload, RefusesRangesNotOfItsBuffer) {
    struct Case {
        const char* what;
        ToneBuffer::const_iterator first, last;
    } const cases[] = {
        {"another buffer", other.cbegin(), other.cbegin() + 3},
        {"reversed", buffer.cbegin() + 5, buffer.cbegin() + 2},
        {"first of another buffer", other.cbegin(), buffer.cbegin() + 2},
    };
    for (const auto& c : cases) EXPECT_FALSE(download.StartDownload(c.first, c.last)) << c.what;
    EXPECT_FALSE(download.StartDownload(buffer.cend())) << "one entry at the end";
    EXPECT_FALSE(download.StartDownload(other.cbegin())) << "one entry of another buffer";
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(Sent(7).empty());
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(ToneDownload, SecondStartWhileSendingIsRefusedAndChangesNothing) {
    ASSERT_TRUE(download.StartDownload());
    ASSERT_TRUE(WaitForRequests(7, 2));
    EXPECT_FALSE(download.StartDownload(buffer.cbegin() + 1, buffer.cbegin() + 2));
    EXPECT_FALSE(download.StartDownload(buffer.cbegin(), buffer.cbegin()));
    ASSERT_TRUE(Finished());
    std::vector<uint16_t> all(256);
    for (uint16_t i = 0; i < 256; ++i) all[i] = i;
    EXPECT_EQ(Commits(), all);
    EXPECT_EQ(events.Of(ToneBufferEvent::DownloadFinished).size(), 1u);
}

TEST_F(ToneDownload, NoVerification) {
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(download.StartVerify());
        EXPECT_EQ(download.GetVerifyError(), -1);
    }
}

// Every write of a range is followed to its answer: the first one the synthesiser refused or
// flagged, or whose reply came back corrupted or not at all, ends the range with its one
// DownloadError, never DownloadFinished. An entry's index is committed only once its bytes were
// taken, and nothing is committed after a failure: at most the next entry's bytes, already on
// their way behind a failed commit, still reach the unit.
TEST_F(ToneDownload, AFailedWriteEndsTheRunWithItsError) {
    UseShortTimeouts();
    // The first n writes of the register go through untouched.
    const auto pass = [](uint16_t reg, int n) { return Fault::Late(0ms).At(7, reg).Times(n); };
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::vector<uint16_t> commits;  // the indexes that reached the unit, in order
        uint16_t failedRegister;
    } const cases[] = {
        {"first entry refused", {Fault::Refused().At(7, 32)}, {}, 32},
        {"entry refused", {pass(32, 2), Fault::Refused().At(7, 32)}, {0, 1}, 32},
        {"entry flagged", {pass(32, 2), Fault::ErrorFlag().At(7, 32)}, {0, 1}, 32},
        {"entry corrupted", {pass(32, 2), Fault::BadCrc().At(7, 32)}, {0, 1}, 32},
        {"entry unanswered", {pass(32, 2), Fault::NoReply().At(7, 32)}, {0, 1}, 32},
        {"last entry refused", {pass(32, 3), Fault::Refused().At(7, 32)}, {0, 1, 2}, 32},
        {"commit refused", {pass(25, 1), Fault::Refused().At(7, 25)}, {0, 1}, 25},
        {"commit flagged", {pass(25, 1), Fault::ErrorFlag().At(7, 25)}, {0, 1}, 25},
        {"commit unanswered", {pass(25, 1), Fault::NoReply().At(7, 25)}, {0, 1}, 25},
        {"last commit refused", {pass(25, 3), Fault::Refused().At(7, 25)}, {0, 1, 2, 3}, 25},
        {"last commit unanswered", {pass(25, 3), Fault::NoReply().At(7, 25)}, {0, 1, 2, 3}, 25},
        {"every write refused", {Fault::Refused().On(7).Always()}, {}, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit.ClearFaults();
        ToneBufferDownload d(sys, buffer);
        EventRecorder heard;
        for (int e : {ToneBufferEvent::DownloadFinished, ToneBufferEvent::DownloadError})
            d.Subscribe(e, &heard);
        for (const Fault& f : c.faults) unit.Inject(f);
        unit.Log().Clear();
        ASSERT_TRUE(d.StartDownload(buffer.cbegin(), buffer.cbegin() + 4));
        ASSERT_TRUE(heard.WaitForCount(ToneBufferEvent::DownloadError, 1, kDownloadBound));
        // The writes already on their way reach the unit; after them, nothing.
        Drain();
        unit.ClearFaults();
        // Free again: the next range runs to its end.
        ASSERT_TRUE(d.StartDownload(buffer.cbegin() + 4));
        ASSERT_TRUE(heard.WaitForCount(ToneBufferEvent::DownloadFinished, 1, kDownloadBound));
        const auto all = heard.Events();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].event, ToneBufferEvent::DownloadError);
        EXPECT_GT(all[0].param, 0);
        EXPECT_EQ(all[1], (RecordedEvent{ToneBufferEvent::DownloadFinished, 0, 0, {}, 1}));
        std::vector<uint16_t> commits = Commits();
        ASSERT_FALSE(commits.empty());
        EXPECT_EQ(commits.back(), 4) << "the second range's";
        commits.pop_back();
        EXPECT_EQ(commits, c.commits);
        // The failed write is the run's last, but for the next entry's bytes behind a commit.
        std::size_t entries = 0;
        for (const auto& [reg, value] : RegisterWrites()) entries += reg == 32;
        --entries;  // the second range's
        if (c.failedRegister == 32) {
            EXPECT_EQ(entries, c.commits.size() + 1);
        } else {
            EXPECT_LE(entries, std::min<std::size_t>(c.commits.size() + 1, 4));
        }
        for (int e : {ToneBufferEvent::DownloadFinished, ToneBufferEvent::DownloadError})
            d.Unsubscribe(e, &heard);
    }
}

// Every answer handled before SendMsg hands its id back: the download still finishes.
TEST_F(ToneDownload, AnswersBeforeTheIdIsRecordedStillFinish) {
    EventRecorder watcher;
    watcher.Attach(cm);  // after the download's receiver
    struct Restore {
        ScriptedConnection& c;
        ~Restore() { c.AnswerBeforeReturning(nullptr); }
    } restore{cm};
    cm.AnswerBeforeReturning(&watcher);
    ASSERT_TRUE(download.StartDownload(buffer.cbegin(), buffer.cbegin() + 40));
    ASSERT_TRUE(Finished());
    EXPECT_EQ(Commits().size(), 40u);
    EXPECT_TRUE(events.Of(ToneBufferEvent::DownloadError).empty());
}

// A request the connection will not queue counts as failed at once and ends the pass with its
// one DownloadError, so that nothing waits for it.
TEST_F(ToneDownload, UnqueuedRequestEndsThePassWithItsError) {
    cm.RefuseAfter(3);
    ASSERT_TRUE(download.StartDownload(buffer.cbegin(), buffer.cbegin() + 40));
    ASSERT_TRUE(events.WaitForCount(ToneBufferEvent::DownloadError, 1, kDownloadBound));
    cm.RefuseAfter(-1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.Events(),
              (std::vector<RecordedEvent>{{ToneBufferEvent::DownloadError, -1, 0, {}, 1}}));
    ASSERT_TRUE(WaitForRequests(7, 3));  // the queued ones still reach the unit
    EXPECT_EQ(Sent(7).size(), 3u);
    // The object is free for the next start.
    ASSERT_TRUE(download.StartDownload(buffer.cbegin() + 1));
    ASSERT_TRUE(Finished(1));
}

// A pass is free before its end is raised: the finished handler starts the next range (or an
// empty one), and it runs to its own end.
TEST_F(ToneDownload, StartAgainFromTheFinishedHandler) {
    struct Case {
        const char* name;
        int from, to;  // the range started again
        std::vector<uint16_t> commits;
    } const cases[] = {{"next range", 4, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
                       {"empty range", 4, 4, {0, 1, 2, 3}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit.Log().Clear();
        ToneBufferDownload d(sys, buffer);
        RestartOnEnd again({ToneBufferEvent::DownloadFinished}, [&] {
            return d.StartDownload(buffer.cbegin() + c.from, buffer.cbegin() + c.to);
        });
        d.Subscribe(ToneBufferEvent::DownloadFinished, &again);
        d.Subscribe(ToneBufferEvent::DownloadError, &again);
        const std::unique_ptr<void, std::function<void(void*)>> off(this, [&](void*) {
            d.Unsubscribe(ToneBufferEvent::DownloadFinished, &again);
            d.Unsubscribe(ToneBufferEvent::DownloadError, &again);
        });
        ASSERT_TRUE(d.StartDownload(buffer.cbegin(), buffer.cbegin() + 4));
        ASSERT_TRUE(again.BothEnded());
        EXPECT_EQ(again.Accepted(), 1);
        Drain();
        EXPECT_EQ(Commits(), c.commits);
        EXPECT_TRUE(again.Of(ToneBufferEvent::DownloadError).empty());
    }
}

TEST_F(ToneDownload, NoStartWithoutAnIdentifiedSynthesiser) {
    sys.SetSynthesiser(NyxSynthesiser());
    EXPECT_FALSE(download.StartDownload());
    EXPECT_TRUE(Sent(7).empty());
}

TEST_F(ToneDownload, DestroyingMidDownloadStopsSending) {
    std::unique_ptr<IBulkTransfer> early = std::make_unique<ToneBufferDownload>(sys, buffer);
    ASSERT_TRUE(early->StartDownload());
    ASSERT_TRUE(WaitForRequests(7, 4));
    early.reset();
    Drain();
    const std::size_t sent = Sent(7).size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Sent(7).size(), sent);
    EXPECT_LT(sent, 512u);
}

TEST_F(ToneDownload, StoreWritesTheBufferAsAToneFile) {
    const int slot = download.Store("tones", true);
    ASSERT_GE(slot, 0);
    const std::vector<uint8_t> expected = ToneBufferFileBytes(sys, buffer);
    ASSERT_EQ(expected.size(), 6144u);
    const auto table = Sim::ReadFileTable(unit);
    ASSERT_GT(table.size(), static_cast<std::size_t>(slot));
    const auto& entry = table[static_cast<std::size_t>(slot)];
    EXPECT_EQ(entry.type, 2);
    EXPECT_TRUE(entry.isDefault);
    EXPECT_EQ(entry.length, 6144u + 2);
    EXPECT_EQ(Sim::EepromRead(unit, 0, entry.address + 2, 6144), expected);
    // And back through the kit's file system.
    std::vector<uint8_t> body;
    ASSERT_TRUE(FileSystemReader(sys, slot).Read(body));
    EXPECT_EQ(body, expected);
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(ToneDownload, StoreWithoutRoomWritesNothing) {
    // One file fills the area from 1024 to its end.
    Install({{15, 1024, 0x20000 - 1024, false, "full"}});
    unit.Log().Clear();
    EXPECT_EQ(download.Store("tones", false), -1);
    EXPECT_EQ(EepromWrites(), 0u);
}

}  // namespace
}  // namespace Nyx::Testing
