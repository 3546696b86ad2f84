#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "SequenceWorld.h"
#include "common/RestartOnEnd.h"
#include "connection/exchange/Request.h"
#include "imagedownload/DownloadEvents.h"
#include "nyx/transfers/ImageDownload.h"
#include "nyx/transfers/SequenceDownload.h"
#include "transfers/SequenceBufferFormat.h"

namespace Nyx::Testing {
namespace {

using Bytes = Sim::Bytes;

class SequenceEvents : public EventRecorder {
  public:
    void Attach(SequenceDownload& d) {
        for (int e = 0; e < 7; ++e) d.Subscribe(e, this);
        download_ = &d;
    }
    ~SequenceEvents() override {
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
    SequenceEvents ev;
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
    SequenceEvents ev;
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
        SequenceEvents ev;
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

// A download that failed is never reported complete nor committed; one that moved nothing of
// its buffer ends as not committed.
TEST_F(FastSequenceDownloadTest, FailuresEndWithTheErrorEventAndNoCommit) {
    UseShortTimeouts();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int param;
        int event = SequenceDownloadEvent::DownloadError;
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
         0, SequenceDownloadEvent::NotCommitted},
        {"commit refused", [this] { sequences.RefuseCommits(true); },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SequenceDownload d(sys, s);
        SequenceEvents ev;
        ev.Attach(d);
        c.arrange();
        ASSERT_TRUE(d.Download(true));
        const auto outcome = ev.Outcome();
        ASSERT_EQ(outcome.size(), 1u);
        EXPECT_EQ(outcome[0].event, c.event);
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
    SequenceEvents ev;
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

// Where the chunk reports cannot arrive, or the unit did not take their mask bits (its request
// refused, flagged or unanswered), the download takes the entry road.
TEST_F(FastSequenceDownloadTest, EntryRoadWhereNoReportCanArrive) {
    UseShortTimeouts();
    struct Case {
        const char* name;
        ControllerModel model;
        bool linkPath;
        std::optional<Sim::Fault> mask;
    };
    const Case cases[] = {
        {"connection without an interrupt path", {true, 2, 80}, false, std::nullopt},
        {"revision 46", {true, 2, 46}, true, std::nullopt},
        {"mask refused", {true, 2, 80}, true, Sim::Fault::Refused()},
        {"mask flagged", {true, 2, 80}, true, Sim::Fault::ErrorFlag()},
        {"mask unanswered", {true, 2, 80}, true, Sim::Fault::NoReply()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Describe(c.model);  // the unit's firmware stays revision 80
        unit.SetInterruptPath(true);  // and it offers the buffer road all the same
        cm.SetInterruptPath(c.linkPath);
        if (c.mask) unit.Inject(Sim::Fault(*c.mask).At(25, 1));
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
    SequenceEvents ev;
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
// engine has let go of the chunk's bytes. Nothing of the buffer arrived: not committed.
TEST_F(FastSequenceDownloadTest, ChunkThatGivesUpEndsOnlyOnceTheEngineLetGo) {
    UseShortTimeouts();
    cm.StickTransfers();
    SequenceDownload d(sys, s);
    SequenceEvents ev;
    ev.Attach(d);
    EngineWatch watch(cm);
    d.Subscribe(SequenceDownloadEvent::NotCommitted, &watch);
    ASSERT_TRUE(d.Download(true));
    const auto outcome = ev.Outcome();
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].event, SequenceDownloadEvent::NotCommitted);
    EXPECT_EQ(outcome[0].param, 0);
    EXPECT_TRUE(WaitUntil([&] { return watch.Held() >= 0; }));
    EXPECT_EQ(watch.Held(), 0);
    d.Unsubscribe(SequenceDownloadEvent::NotCommitted, &watch);
}

// Both the exact three status bytes and a longer status open the buffer road (bytes after the
// third are not used); the queue count alone does not. A status that gives no answer (refused,
// flagged, corrupted, unanswered, or shorter than the count) starts nothing: the fast road was
// asked for and its end event would never come on the entry road. The create reply gives the
// chunk size from its bytes 4-7 whatever follows them, and the default without them; under 4
// bytes it gives no address at all.
TEST_F(FastSequenceDownloadTest, ReplyLengths) {
    UseShortTimeouts();
    using Fault = Sim::Fault;
    struct Case {
        const char* name;
        std::optional<Fault> fault;  // on the status read, then the create
        std::optional<uint32_t> chunk;
        std::vector<std::size_t> chunks;  // none: the entry road, or nothing
        int event;                        // -1: none (the entry road's success, or no start)
        const char* refusal = nullptr;    // the one line of a download that does not start
    };
    const Case cases[] = {
        {"status refused", Fault::Refused().At(23, 0), 1024, {}, -1, "was refused"},
        {"status flagged", Fault::ErrorFlag().At(23, 0), 1024, {}, -1, "carried the error flag"},
        {"status corrupted", Fault::BadCrc().At(23, 0), 1024, {}, -1, "came back corrupted"},
        {"status unanswered", Fault::NoReply().At(23, 0), 1024, {}, -1, "did not come"},
        {"status of 1 byte", Fault::Truncated(1).At(23, 0), 1024, {}, -1,
         "carried fewer bytes than asked for"},
        {"status of 3 bytes", std::nullopt, 1024, {1024, 1024, 392}, 0},
        {"status of 5 bytes", Fault::Padded(2).At(23, 0), 1024, {1024, 1024, 392}, 0},
        {"status of 2 bytes", Fault::Truncated(2).At(23, 0), 1024, {}, -1},
        {"create reply of 4 bytes", std::nullopt, std::nullopt, {kBufferBytes}, 0},
        {"create reply of 12 bytes", Fault::Padded(4).At(23, 0).Times(2), 1024,
         {1024, 1024, 392}, 0},
        {"create reply of 3 bytes", Fault::Truncated(3).At(23, 0).Times(2), 1024, {},
         SequenceDownloadEvent::DownloadError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSequence fresh;  // a UUID of its own
        for (const auto& e : s) fresh.push_back(e);
        sequences.SetChunkSize(c.chunk);
        if (c.fault) unit.Inject(*c.fault);
        const std::size_t before = cm.Downloads().size();
        {
            SequenceDownload d(sys, fresh);
            SequenceEvents ev;
            ev.Attach(d);
            if (c.refusal != nullptr) {
                unit.Log().Clear();
                LogCapture log;
                EXPECT_FALSE(d.Download(true));
                std::vector<std::string> lines;
                for (const auto& l : log.Lines())
                    if ((l.rfind("error ", 0) == 0 || l.rfind("warning ", 0) == 0) &&
                        l.find(" Msg ") == std::string::npos &&
                        l.find(" Replies ") == std::string::npos)
                        lines.push_back(l);
                EXPECT_EQ(lines, std::vector<std::string>{
                                     std::string("error Sequence Download: not started, the "
                                                 "controller's sequence status gives no answer, "
                                                 "its reply ") +
                                     c.refusal});
                Settle();
                EXPECT_EQ(SeenOf(23).size(), 1u) << "the status read only";
                EXPECT_TRUE(ev.Events().empty());
            } else {
                ASSERT_TRUE(d.Download(true));
            }
            if (c.event >= 0) {
                const auto outcome = ev.Outcome();
                ASSERT_EQ(outcome.size(), 1u);
                EXPECT_EQ(outcome[0].event, c.event);
            }
        }  // gone: every event it raised has come
        std::vector<std::size_t> chunks;
        const auto moves = cm.Downloads();
        for (std::size_t k = before; k < moves.size(); ++k) chunks.push_back(moves[k].bytes);
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(static_cast<bool>(sequences.Stored(SimUuid(fresh.GetUUID()))),
                  c.refusal == nullptr && c.event != SequenceDownloadEvent::DownloadError);
        unit.ClearFaults();
    }
}

// Two downloads on one connection follow one another whole: the unit takes one create, its
// chunks and its commit, then the other's, and each download hears only its own reports.
TEST_F(FastSequenceDownloadTest, TwoDownloadsOnOneConnectionFollowOneAnother) {
    ImageSequence other;  // 20 entries: 10 + 20 x 54 = 1090 bytes
    for (uint8_t i = 0; i < 20; ++i) other.push_back(*Sequence({static_cast<uint8_t>(100 + i)}).begin());
    SequenceDownload first(sys, s);
    SequenceDownload second(sys, other);
    SequenceEvents firstEvents;
    SequenceEvents secondEvents;
    firstEvents.Attach(first);
    secondEvents.Attach(second);
    unit.Log().Clear();
    ASSERT_TRUE(first.Download(true));
    ASSERT_TRUE(second.Download(true));
    const auto a = firstEvents.Outcome();
    const auto b = secondEvents.Outcome();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].event, SequenceDownloadEvent::DownloadComplete);
    EXPECT_EQ(a[0].param, static_cast<int>(kBufferBytes));
    EXPECT_EQ(b[0].event, SequenceDownloadEvent::DownloadComplete);
    EXPECT_EQ(b[0].param, 1090);
    Settle();

    // What reached the unit, in order: each sequence's create, its chunks, its commit.
    const auto idA = s.GetUUID();
    const auto idB = other.GetUUID();
    auto owner = [&](const uint8_t* uuid) {
        if (std::equal(idA.begin() + 1, idA.end(), uuid + 1)) return 'A';
        if (std::equal(idB.begin() + 1, idB.end(), uuid + 1)) return 'B';
        return '?';
    };
    // Creates by their sequence, a run of chunk blocks as one '.', commits as 'c'.
    std::string order;
    for (const auto& r : unit.Log().Snapshot()) {
        if (r.fc == 23 && !r.read && r.context == 0) order += owner(r.payload.data());
        if (r.fc == 23 && !r.read && r.context == 2) order += 'c';
        if (r.fc == 18 && !r.read && (order.empty() || order.back() != '.')) order += '.';
    }
    EXPECT_TRUE(order == "A.cB.c" || order == "B.cA.c") << order;
    EXPECT_TRUE(sequences.Stored(SimUuid(idA)));
    EXPECT_TRUE(sequences.Stored(SimUuid(idB)));
}

// Holds the connection's first transfer-complete event, once the handlers subscribed before it
// have heard it, until the test releases it: the transfer slot stays ending meanwhile.
class SlowTransferEnd : public IEventHandler {
  public:
    using IEventHandler::EventAction;
    void EventAction(void*, const int event, const int) override {
        if (event != MessageEvent::TransferComplete || held_.exchange(true)) return;
        std::unique_lock<std::mutex> lk(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(lk, std::chrono::seconds(30), [this] { return released_; });
    }
    bool AwaitEntered() {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(20), [this] { return entered_; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lk(m_);
            released_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::atomic<bool> held_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

// A sequence's chunk has been heard to end while its end events are still being raised; an
// image verification or download started on another thread then waits for the sequence to be
// done with the connection, rather than being told the transfer slot is busy.
TEST_F(FastSequenceDownloadTest, ImageRunStartedAsAChunkEndsWaitsItsTurn) {
    struct Case {
        const char* name;
        bool verify;
    } const cases[] = {{"verification", true}, {"download", false}};
    // Seconds: the waits for the slot and for the turn are bounded by them.
    cm.SetTimeouts(1000, 5000, 5000, 0);
    sequences.SetChunkSize(std::nullopt);  // one chunk
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image img = MakeImage(20, false, c.name);
        img.GetUUID();
        ImageDownload image(sys, img);
        EventRecorder imageEvents;
        for (int e = 0; e < 7; ++e) image.Subscribe(e, &imageEvents);
        if (c.verify) {
            ASSERT_TRUE(image.StartDownload());
            ASSERT_TRUE(imageEvents.WaitForCount(ImageDownloadEvent::DownloadFinished, 1,
                                                 std::chrono::seconds(20)));
            imageEvents.Clear();
        }
        ImageSequence fresh;  // a UUID of its own
        for (const auto& e : s) fresh.push_back(e);
        SequenceDownload d(sys, fresh);
        SequenceEvents ev;
        ev.Attach(d);
        SlowTransferEnd slow;
        cm.MessageEventSubscribe(MessageEvent::TransferComplete, &slow);
        EventRecorder busy;
        busy.Attach(cm, {MessageEvent::TransferBusy});
        const std::unique_ptr<void, std::function<void(void*)>> off(this, [&](void*) {
            slow.Release();
            cm.MessageEventUnsubscribe(MessageEvent::TransferComplete, &slow);
        });

        ASSERT_TRUE(d.Download(true));
        ASSERT_TRUE(slow.AwaitEntered());
        ASSERT_TRUE(c.verify ? image.StartVerify() : image.StartDownload());
        // A run let in now would come to its transfer at once and meet the slot still ending
        // as the held end goes on (a download shows itself by its table add first): give it
        // the time to get there.
        const std::size_t adds = Sent(21).size();
        WaitUntil([&] { return !c.verify && Sent(21).size() > adds; }, std::chrono::seconds(1));
        slow.Release();

        const auto outcome = ev.Outcome();
        ASSERT_EQ(outcome.size(), 1u);
        EXPECT_EQ(outcome[0].event, SequenceDownloadEvent::DownloadComplete);
        const int success =
            c.verify ? ImageDownloadEvent::VerifySucceeded : ImageDownloadEvent::DownloadFinished;
        const std::set<int> ends = {ImageDownloadEvent::VerifySucceeded,
                                    ImageDownloadEvent::VerifyFailed,
                                    ImageDownloadEvent::DownloadFinished,
                                    ImageDownloadEvent::TableAddRefused,
                                    ImageDownloadEvent::TransferEmpty};
        ASSERT_TRUE(imageEvents.WaitFor(
            [&](const std::vector<RecordedEvent>& e) {
                for (const auto& x : e)
                    if (ends.count(x.event)) return true;
                return false;
            },
            std::chrono::seconds(20)));
        std::vector<int> ended;
        for (const auto& x : imageEvents.Events())
            if (ends.count(x.event)) ended.push_back(x.event);
        EXPECT_EQ(ended, std::vector<int>{success});
        EXPECT_TRUE(busy.Events().empty());
        for (int e = 0; e < 7; ++e) image.Unsubscribe(e, &imageEvents);
    }
}

// An image download holds the connection's transfers from its table add to its table: the entry
// road called from its handler on that thread cannot wait for them, and says so at once.
TEST_F(FastSequenceDownloadTest, EntryRoadFromAHandlerHoldingTheTransfersIsRefused) {
    const Image img = MakeImage(10, false);
    img.GetUUID();
    ImageDownload image(sys, img);
    SequenceDownload d(sys, s);
    struct OnAdded : EventRecorder {
        std::function<void()> act;
        void OnEvent(const RecordedEvent& e) override {
            if (e.event == ImageDownloadEvent::TableEntryAdded) act();
        }
    } added;
    std::atomic<int> result{-1};
    std::vector<std::string> lines;
    added.act = [&] {
        LogCapture log;
        result = d.Download(false) ? 1 : 0;
        for (const auto& l : log.Lines())
            if (l.rfind("error ", 0) == 0) lines.push_back(l);
    };
    for (int e = 0; e < 7; ++e) image.Subscribe(e, &added);
    const std::unique_ptr<void, std::function<void(void*)>> off(this, [&](void*) {
        for (int e = 0; e < 7; ++e) image.Unsubscribe(e, &added);
    });
    unit.Log().Clear();
    ASSERT_TRUE(image.StartDownload());
    ASSERT_TRUE(added.WaitForCount(ImageDownloadEvent::DownloadFinished, 1, std::chrono::seconds(20)));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lines, std::vector<std::string>{"error Sequence Download: not started, called from a "
                                              "handler of an operation that holds the "
                                              "connection's transfers"});
    EXPECT_FALSE(sequences.Stored(SimUuid(s.GetUUID())));
}

// The download is free before its end is raised: the end's handler downloads again, and that
// download runs to its own end.
TEST_F(FastSequenceDownloadTest, DownloadAgainFromTheEndHandler) {
    SequenceDownload d(sys, s);
    RestartOnEnd again({SequenceDownloadEvent::DownloadComplete,
                        SequenceDownloadEvent::DownloadError, SequenceDownloadEvent::NotCommitted},
                       [&d] { return d.Download(true); });
    for (int e = 0; e < 7; ++e) d.Subscribe(e, &again);
    const std::unique_ptr<void, std::function<void(void*)>> off(this, [&](void*) {
        for (int e = 0; e < 7; ++e) d.Unsubscribe(e, &again);
    });
    ASSERT_TRUE(d.Download(true));
    ASSERT_TRUE(again.BothEnded());
    EXPECT_EQ(again.Accepted(), 1);
    const auto ends = again.Events();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].event, SequenceDownloadEvent::DownloadComplete);
    EXPECT_EQ(ends[1].event, SequenceDownloadEvent::DownloadComplete);
    EXPECT_EQ(ends[1].param, static_cast<int>(kBufferBytes));
}

}  // namespace
}  // namespace Nyx::Testing
