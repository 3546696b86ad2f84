#include <gtest/gtest.h>

#include "SequenceWorld.h"
#include "connection/exchange/Request.h"
#include "nyx/transfers/SequenceDownload.h"
#include "transfers/SequenceBufferFormat.h"

namespace Nyx::Testing {
namespace {

using Bytes = Sim::Bytes;

class DownloadEvents : public EventRecorder {
  public:
    void Attach(SequenceDownload& d) {
        for (int e = 0; e < 7; ++e) d.Subscribe(e, this);
        download_ = &d;
    }
    ~DownloadEvents() override {
        if (download_ != nullptr)
            for (int e = 0; e < 7; ++e) download_->Unsubscribe(e, this);
    }
    // Waits for the download's outcome (complete, error or not committed).
    std::vector<RecordedEvent> Outcome() const {
        WaitFor([](const std::vector<RecordedEvent>& ev) { return !ev.empty(); },
                std::chrono::seconds(20));
        return Events();
    }

  private:
    SequenceDownload* download_ = nullptr;
};

// 45 extended image entries: a buffer of 10 + 45 x 54 = 2440 bytes.
constexpr std::size_t kEntries = 45;
constexpr std::size_t kBufferBytes = 2440;

class FastSequenceDownloadTest : public SequenceWorld {
  protected:
    void SetUp() override {
        SequenceWorld::SetUp();
        sequences.SetChunkSize(1024);
        for (std::size_t i = 0; i < kEntries; ++i) s.push_back(*Sequence({static_cast<uint8_t>(i)}).begin());
    }

    std::vector<Sim::SequenceRecord> Formatted() const {
        std::vector<Sim::SequenceRecord> out;
        for (const auto& e : s) {
            std::vector<uint8_t> p;
            const uint8_t type = FormatSequenceEntry(e, sys, p);
            out.push_back({type, p});
        }
        return out;
    }
    std::vector<Seen> Commits() const {
        std::vector<Seen> out;
        for (const auto& x : SeenOf(23))
            if (!x.read && x.context == 2) out.push_back(x);
        return out;
    }
    // The sender of the download's requests is the worker: wait for all of them to arrive.
    void Settle() { Flush(); }

    ImageSequence s;
};

TEST_F(FastSequenceDownloadTest, BufferMovesInChunksToOneAddressEachWithItsOwnUuid) {
    SequenceDownload d(sys, s);
    DownloadEvents ev;
    ev.Attach(d);
    unit.Log().Clear();
    ASSERT_TRUE(d.Download(true));
    const auto outcome = ev.Outcome();
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].event, 0);
    EXPECT_EQ(outcome[0].param, static_cast<int>(kBufferBytes));
    Settle();

    const auto id = s.GetUUID();
    const auto moves = cm.Downloads();
    ASSERT_EQ(moves.size(), 3u);
    const std::size_t sizes[] = {1024, 1024, 392};
    for (std::size_t k = 0; k < moves.size(); ++k) {
        EXPECT_EQ(moves[k].address, Sim::Sequences::DefaultBufferAddress) << k;
        EXPECT_EQ(moves[k].bytes, sizes[k]) << k;
        EXPECT_EQ(moves[k].id.data[0], static_cast<uint8_t>(id[0] + k)) << k;
        EXPECT_TRUE(std::equal(id.begin() + 1, id.end(), moves[k].id.begin() + 1)) << k;
    }
    EXPECT_EQ(sequences.Chunks(), (std::vector<std::size_t>{1024, 1024, 392}));

    const auto seen = SeenOf(23);
    ASSERT_GE(seen.size(), 3u);
    Bytes create(id.begin(), id.end());
    create.insert(create.end(), {kEntries, 0, 1});
    const Bytes size = Sim::Le32(kBufferBytes);
    create.insert(create.end(), size.begin(), size.end());
    EXPECT_EQ(seen[1].payload, create);
    ASSERT_EQ(Commits().size(), 1u);
    EXPECT_EQ(Commits()[0].payload.size(), 5u);
    for (const auto& x : seen) EXPECT_FALSE(x.context == 6) << "no entry requests";

    const auto stored = sequences.Stored(SimUuid(id));
    ASSERT_TRUE(stored) << "committed";
    EXPECT_EQ(stored->entries, Formatted()) << "the unit parsed back the host's sequence";
}

TEST_F(FastSequenceDownloadTest, AddressOnlyCreateReplyMeansOneDefaultChunk) {
    sequences.SetChunkSize(std::nullopt);
    SequenceDownload d(sys, s);
    DownloadEvents ev;
    ev.Attach(d);
    ASSERT_TRUE(d.Download(true));
    ASSERT_EQ(ev.Outcome().at(0).event, 0);
    const auto moves = cm.Downloads();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].bytes, kBufferBytes);
}

// The controller's chunk size need only be whole units of the link's transfers (64 bytes on this
// link), and any create reply of 4 bytes or more gives the address; the chunk size comes from
// bytes 4-7 only when the reply holds them.
TEST_F(FastSequenceDownloadTest, ChunksOfWholeTransferUnitsAndCreateRepliesOfAnyLength) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {
        {"512-byte chunks", [this] { sequences.SetChunkSize(512); }, {512, 512, 512, 512, 392}},
        {"6-byte create reply",
         [this] {
             // The unit offers the default chunk size, which the cut reply no longer says.
             sequences.SetChunkSize(0x1000000);
             // The status read at address 0 comes first and is shorter already.
             unit.Inject(Sim::Fault::Truncated(6).At(23, 0).Times(2));
         },
         {kBufferBytes}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSequence fresh;  // a UUID of its own
        for (const auto& e : s) fresh.push_back(e);
        SequenceDownload d(sys, fresh);
        DownloadEvents ev;
        ev.Attach(d);
        c.arrange();
        const std::size_t before = cm.Downloads().size();
        ASSERT_TRUE(d.Download(true));
        const auto outcome = ev.Outcome();
        ASSERT_EQ(outcome.size(), 1u);
        EXPECT_EQ(outcome[0].event, 0);
        EXPECT_EQ(outcome[0].param, static_cast<int>(kBufferBytes));
        std::vector<std::size_t> chunks;
        const auto moves = cm.Downloads();
        for (std::size_t k = before; k < moves.size(); ++k) chunks.push_back(moves[k].bytes);
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(sequences.Chunks(), c.chunks) << "as the unit took them";
        EXPECT_TRUE(sequences.Stored(SimUuid(fresh.GetUUID())));
        ASSERT_FALSE(cm.Downloads().empty());
        EXPECT_EQ(cm.Downloads().back().address, Sim::Sequences::DefaultBufferAddress);
        unit.ClearFaults();
        sequences.SetChunkSize(1024);
    }
}

// A download that failed is never reported complete nor committed.
TEST_F(FastSequenceDownloadTest, FailuresEndWithTheErrorEventAndNoCommit) {
    UseShortTimeouts();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int param;
    };
    const Case cases[] = {
        {"controller error after a chunk",
         [this] { sequences.FailChunk(1, 9); }, 9},
        {"chunk size 0", [this] { sequences.SetChunkSize(0); }, 0},
        {"chunk size of part blocks", [this] { sequences.SetChunkSize(1500); }, 0},
        {"no chunk report comes",
         [this] {
             cm.SendMsgBlocking(WriteRequest(25, 0, Sim::Le32(~0x1C0u)));
         },
         0},
        {"transfers refused",
         [this] {
             cm.Disconnect();
             cm.SetMemoryPath(false);
             cm.Connect("link");
         },
         0},
        {"commit refused", [this] { sequences.RefuseCommits(true); },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SequenceDownload d(sys, s);
        DownloadEvents ev;
        ev.Attach(d);
        c.arrange();
        ASSERT_TRUE(d.Download(true));
        const auto outcome = ev.Outcome();
        ASSERT_EQ(outcome.size(), 1u);
        EXPECT_EQ(outcome[0].event, 1);
        EXPECT_EQ(outcome[0].param, c.param);
        EXPECT_FALSE(sequences.Stored(SimUuid(s.GetUUID())));
        if (std::string(c.name) != "commit refused") {
            EXPECT_TRUE(Commits().empty());
        }

        sequences.FailChunk(std::nullopt);
        sequences.SetChunkSize(1024);
        sequences.RefuseCommits(false);
        cm.SetMemoryPath(true);
        if (!cm.IsOpen() || std::string(c.name) == "transfers refused") {
            cm.Disconnect();
            cm.Connect("link");
        }
        cm.SendMsgBlocking(WriteRequest(25, 1, Sim::Le32(0x1C0u)));
        unit.Log().Clear();
    }
}

TEST_F(FastSequenceDownloadTest, SecondRequestWhileTheWorkerIsBusyIsRefused) {
    UseShortTimeouts();
    SequenceDownload d(sys, s);
    DownloadEvents ev;
    ev.Attach(d);
    // No chunk report comes, so the first download waits out its bound.
    cm.SendMsgBlocking(WriteRequest(25, 0, Sim::Le32(~0x1C0u)));
    ASSERT_TRUE(d.Download(true));
    EXPECT_TRUE(d.IsBusy());
    EXPECT_FALSE(d.Download(true));
    EXPECT_FALSE(d.Download(false)) << "nor entries sent into the worker's sequence";
    EXPECT_EQ(ev.Outcome().at(0).event, 1);
    EXPECT_TRUE(WaitUntil([&] { return !d.IsBusy(); })) << "no outcome is left to come";
    EXPECT_TRUE(d.Download(false)) << "free again once it ended";
}

TEST_F(FastSequenceDownloadTest, EntryRoadWhereNoReportCanArrive) {
    struct Case {
        const char* name;
        ControllerModel model;
        bool linkPath;
    };
    const Case cases[] = {
        {"connection without an interrupt path", {true, 2, 80}, false},
        {"revision 46", {true, 2, 46}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Describe(c.model);  // the unit's firmware stays revision 80
        unit.SetInterruptPath(true);  // and it offers the buffer road all the same
        cm.SetInterruptPath(c.linkPath);
        SequenceDownload d(sys, s);
        ASSERT_TRUE(d.Download(true));
        EXPECT_FALSE(d.IsBusy()) << "the entry road has ended: no outcome is to come";
        EXPECT_TRUE(cm.Downloads().empty());
        EXPECT_TRUE(sequences.Stored(SimUuid(s.GetUUID())));
        s.push_back(*s.begin());  // a new sequence UUID for the next case
    }
}

TEST_F(FastSequenceDownloadTest, LongSequenceCarriesItsCountInThirtyTwoBits) {
    ImageSequence big;
    const auto one = *s.begin();
    for (int i = 0; i < 65536; ++i) big.push_back(one);
    sequences.SetChunkSize(0);  // ends the download right after the create
    SequenceDownload d(sys, big);
    DownloadEvents ev;
    ev.Attach(d);
    unit.Log().Clear();
    ASSERT_TRUE(d.Download(true));
    ASSERT_EQ(ev.Outcome().at(0).event, 1);
    Settle();
    const auto seen = SeenOf(23);
    ASSERT_EQ(seen.size(), 2u);
    const Bytes& create = seen[1].payload;
    ASSERT_EQ(create.size(), 27u);
    EXPECT_EQ(Sim::ReadLe(create, 16, 2), 0u);
    EXPECT_EQ(create[18], 1);
    EXPECT_EQ(Sim::ReadLe(create, 19, 4), 12u + 65536u * 54u);
    EXPECT_EQ(Sim::ReadLe(create, 23, 4), 65536u);
}

// A chunk whose wait gives up while the engine is slow to stop: the download ends only once the
// engine has let go of the chunk's bytes.
TEST_F(FastSequenceDownloadTest, ChunkThatGivesUpEndsOnlyOnceTheEngineLetGo) {
    UseShortTimeouts();
    cm.StickTransfers();
    SequenceDownload d(sys, s);
    DownloadEvents ev;
    ev.Attach(d);
    EngineWatch watch(cm);
    d.Subscribe(SequenceDownloadEvent::DownloadError, &watch);
    ASSERT_TRUE(d.Download(true));
    const auto outcome = ev.Outcome();
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].event, SequenceDownloadEvent::DownloadError);
    EXPECT_TRUE(WaitUntil([&] { return watch.Held() >= 0; }));
    EXPECT_EQ(watch.Held(), 0);
    d.Unsubscribe(SequenceDownloadEvent::DownloadError, &watch);
}

}  // namespace
}  // namespace Nyx::Testing
