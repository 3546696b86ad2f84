// Handlers of the player's, the manager's and the connection's events that call the kit back:
// they destroy the operation's owner on whichever thread they run, wait for replies on the
// connection's other threads, and fall far behind the unit's reports. Each scenario is bounded,
// so that a hang fails rather than stalls the suite.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <boost/uuid/nil_generator.hpp>

#include "SequenceWorld.h"
#include "common/Bounded.h"
#include "common/TransferBuffers.h"
#include "connection/exchange/EventRelay.h"
#include "unitsim/MemoryBlocks.h"
#include "nyx/transfers/ImagePlayer.h"
#include "nyx/transfers/SequenceDownload.h"
#include "nyx/transfers/SequenceManager.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;

using Acting = ActingOn<EventRecorder>;

struct EventCase {
    const char* name;
    int event;
};

void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.name;
}

class HandlersWorld : public SequenceWorld {
  protected:
    void Store(const ImageSequence& s) {
        SequenceDownload d(sys, s);
        ASSERT_TRUE(d.Download(false));
    }
    // The connection carries on once the owner has gone.
    void ExpectConnectionWorks() {
        EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(HostReport(17, 0x80, 0))));
    }
};

// A player destroyed from each of its handlers, on the thread that handler runs on. From
// PlaybackStarted (the caller's thread, inside Play) it is destroyed while a progress value it
// asked for is being raised on the player's own thread.
class PlayerGoes : public HandlersWorld, public ::testing::WithParamInterface<EventCase> {};

TEST_P(PlayerGoes, FromEachHandler) {
    const int event = GetParam().event;
    Acting h;
    const ImageTableEntry stored = Stored();
    const std::size_t held = cm.Subscriptions();
    std::size_t left = 0;
    auto player = std::make_unique<ImagePlayer>(sys, stored, Frequency(1000.0));
    h.On(event, [&] {
        if (event == ImagePlayerEvent::PlaybackStarted) {
            ASSERT_TRUE(player->RequestProgress());
            EXPECT_TRUE(h.WaitForCount(ImagePlayerEvent::Progress, 1, 10s))
                << "the progress waits for the handler on the caller's thread";
        }
        player.reset();
        left = cm.Subscriptions();
    });
    for (int e : {0, 1, 2}) player->Subscribe(e, &h);
    Watched([&] {
        ImagePlayer& p = *player;
        ASSERT_TRUE(p.Play(0));
        if (event == ImagePlayerEvent::Progress) {
            ASSERT_TRUE(p.RequestProgress());
        }
        if (event == ImagePlayerEvent::PlaybackFinished) {
            ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
            PlayToTheEnd();
        }
        ASSERT_TRUE(h.WaitActed());
    });
    EXPECT_EQ(player, nullptr);
    EXPECT_EQ(left, held) << "the owner still held the connection when its destructor returned";
    ExpectConnectionWorks();
}

INSTANTIATE_TEST_SUITE_P(
    Events, PlayerGoes,
    ::testing::Values(EventCase{"PlaybackStarted", ImagePlayerEvent::PlaybackStarted},
                      EventCase{"Progress", ImagePlayerEvent::Progress},
                      EventCase{"PlaybackFinished", ImagePlayerEvent::PlaybackFinished}),
    [](const auto& info) { return std::string(info.param.name); });

// A sequence manager destroyed from each of its handlers. From SequenceRecord (the caller's
// thread, inside ReadSequenceRecord) it is destroyed once the sequence has ended: that end waits
// for the record's raise to return, and goes with the manager.
class ManagerGoes : public HandlersWorld, public ::testing::WithParamInterface<EventCase> {};

TEST_P(ManagerGoes, FromEachHandler) {
    const int event = GetParam().event;
    Acting h;
    const std::size_t held = cm.Subscriptions();
    std::size_t left = 0;
    auto manager = std::make_unique<SequenceManager>(sys);
    h.On(event, [&] {
        if (event == SequenceEvent::SequenceRecord) {
            unit.Advance(1ms);  // the sequence's one entry ends
            Flush();            // its end interrupt has been read
            EXPECT_TRUE(h.Of(SequenceEvent::SequenceFinished).empty())
                << "the end came before the record's raise returned";
        }
        manager.reset();
        left = cm.Subscriptions();
    });
    for (int e : {0, 1, 2, 3, 4}) manager->Subscribe(e, &h);
    Store(Sequence({1}, event == SequenceEvent::ToneEntry));
    Watched([&] {
        SequenceManager& m = *manager;
        ASSERT_TRUE(m.StartQueue({}));
        switch (event) {
            case SequenceEvent::SequenceRecord:
                ASSERT_TRUE(h.WaitForCount(SequenceEvent::SequenceStart, 1));
                EXPECT_TRUE(m.ReadSequenceRecord());
                break;
            case SequenceEvent::SequenceFinished:
            case SequenceEvent::ToneEntry:
                unit.Advance(1ms);
                break;
            case SequenceEvent::SequenceError:
                unit.RaiseInterrupt(Sim::Sequences::Interrupt::Error, Sim::Le16(5));
                break;
            default:
                break;
        }
        ASSERT_TRUE(h.WaitActed());
    });
    EXPECT_EQ(manager, nullptr);
    EXPECT_EQ(left, held) << "the owner still held the connection when its destructor returned";
    ExpectConnectionWorks();
}

INSTANTIATE_TEST_SUITE_P(
    Events, ManagerGoes,
    ::testing::Values(EventCase{"SequenceStart", SequenceEvent::SequenceStart},
                      EventCase{"SequenceFinished", SequenceEvent::SequenceFinished},
                      EventCase{"SequenceError", SequenceEvent::SequenceError},
                      EventCase{"ToneEntry", SequenceEvent::ToneEntry},
                      EventCase{"SequenceRecord", SequenceEvent::SequenceRecord}),
    [](const auto& info) { return std::string(info.param.name); });

// A sequence download destroyed from its handlers: the fast road's end on the download's
// worker, the entry road's failure on the caller's thread inside Download.
struct SequenceGoneCase {
    const char* name;
    bool fast;
    bool refused;  // the unit refuses the commit: the entry road fails
};

void PrintTo(const SequenceGoneCase& c, std::ostream* os) {
    *os << c.name;
}

class SequenceDownloadGoes : public HandlersWorld,
                             public ::testing::WithParamInterface<SequenceGoneCase> {};

TEST_P(SequenceDownloadGoes, FromEachHandler) {
    const SequenceGoneCase& c = GetParam();
    const ImageSequence s = Sequence({1, 2, 3});
    const std::size_t held = cm.Subscriptions();
    std::size_t left = 0;
    auto owned = std::make_unique<SequenceDownload>(sys, s);
    ActOnce h(-1, [&] {
        owned.reset();
        left = cm.Subscriptions();
    });
    for (int e = 0; e < 7; ++e) owned->Subscribe(e, &h);
    sequences.RefuseCommits(c.refused);
    Watched([&] {
        const bool started = owned->Download(c.fast);
        EXPECT_EQ(started, !c.refused);
        ASSERT_TRUE(h.WaitActed());
    });
    sequences.RefuseCommits(false);
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(left, held) << "the owner still held the connection when its destructor returned";
    ExpectConnectionWorks();
    EXPECT_EQ(h.CallsAfter(), 0) << "a handler was called after the destructor";
}

INSTANTIATE_TEST_SUITE_P(
    Events, SequenceDownloadGoes,
    ::testing::Values(SequenceGoneCase{"FastRoadEndOnTheWorker", true, false},
                      SequenceGoneCase{"EntryRoadFailureOnTheCallersThread", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What a handler on one of the connection's threads outside the parser starts (two blocking
// reads there are the connection suite's).
enum class Call { StartQueue, Play };

struct ThreadCallCase {
    const char* name;
    int event;  // the message event, and so the thread the handler runs on
    Call call;
};

void PrintTo(const ThreadCallCase& c, std::ostream* os) {
    *os << c.name;
}

// Handlers on the memory-transfer thread, on the thread told busy and on the thread whose write
// failed start the kit's operations, which wait for the unit's replies: the parser reads on
// meanwhile, so each start is taken.
class ConnectionThreadCalls : public HandlersWorld,
                              public ::testing::WithParamInterface<ThreadCallCase> {};

TEST_P(ConnectionThreadCalls, AreAnswered) {
    const auto& c = GetParam();
    SequenceManager manager(sys);
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    const ImageSequence queued = Sequence({1});
    Store(queued);
    std::atomic<bool> called{false};
    std::promise<bool> result;
    struct Handler : IEventHandler {
        std::function<void(int)> act;
        using IEventHandler::EventAction;
        void EventAction(void*, const int event, const int) override { act(event); }
    } handler;
    handler.act = [&](int event) {
        if (event != c.event || called.exchange(true)) return;
        cm.FailWrites(false);
        bool ok = false;
        switch (c.call) {
            case Call::StartQueue:
                // Queued and started, as a handler that hands the unit its next work would.
                ok = manager.SequenceRequest4(queued) && manager.StartQueue({});
                break;
            case Call::Play:
                ok = player.Play(0);
                break;
        }
        result.set_value(ok);
    };
    cm.MessageEventSubscribe(c.event, &handler);
    std::future<bool> answered = result.get_future();
    TransferBuffer first(64, 1), second(64, 2);
    Watched([&] {
        const auto id = boost::uuids::nil_uuid();
        switch (c.event) {
            case MessageEvent::TransferComplete:
                EXPECT_TRUE(cm.MemoryDownload(first, 0, 0, id));
                break;
            case MessageEvent::TransferBusy:
                unit.Inject(Sim::Fault::Late(200ms).On(Sim::Blocks::Fc));
                EXPECT_TRUE(cm.MemoryDownload(first, 0, 0, id));
                EXPECT_FALSE(cm.MemoryDownload(second, 0, 0, id));
                break;
            case MessageEvent::SendError:
                // Nothing left for the sender to write: the failed write is this thread's own.
                Flush();
                cm.FailWrites(true);
                EXPECT_FALSE(cm.SendMsgBlocking(HostReport(17, 0x80, 4)).Done());
                break;
            default:
                break;
        }
        ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(answered.get());
    });
    cm.MessageEventUnsubscribe(c.event, &handler);
    // The buffers go with this scope: every transfer started on them (the first one, with its
    // late replies, may still run) has ended before they do.
    for (const TransferBuffer* b : {&first, &second}) {
        (void)cm.AwaitTransferEnd(*b, 20s);
        cm.ReleaseMemoryBuffer(*b);
    }
    ExpectConnectionWorks();
}

INSTANTIATE_TEST_SUITE_P(
    Threads, ConnectionThreadCalls,
    ::testing::Values(
        ThreadCallCase{"MemoryThreadStartsQueue", MessageEvent::TransferComplete,
                       Call::StartQueue},
        ThreadCallCase{"MemoryThreadPlays", MessageEvent::TransferComplete, Call::Play},
        ThreadCallCase{"BusyThreadStartsQueue", MessageEvent::TransferBusy, Call::StartQueue},
        ThreadCallCase{"BusyThreadPlays", MessageEvent::TransferBusy, Call::Play},
        ThreadCallCase{"FailedSendThreadStartsQueue", MessageEvent::SendError, Call::StartQueue},
        ThreadCallCase{"FailedSendThreadPlays", MessageEvent::SendError, Call::Play}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts the controller interrupts the parser has handed out.
class InterruptCount : public IEventHandler {
  public:
    using IEventHandler::EventAction;
    void EventAction(void*, const int event, const int) override {
        if (event == MessageEvent::ControllerInterrupt) n.fetch_add(1);
    }
    std::atomic<long> n{0};
};

// Holds up the thread it runs on at its first event until released, as a slow handler would,
// and counts the events it was called for.
class HoldingFirst : public IEventHandler {
  public:
    using IEventHandler::EventAction;
    void EventAction(void*, const int, const int) override {
        if (calls.fetch_add(1) == 0) release_.wait_for(std::chrono::seconds(120));
    }
    void Release() { releaseP_.set_value(); }
    std::atomic<long> calls{0};

  private:
    std::promise<void> releaseP_;
    std::shared_future<void> release_ = releaseP_.get_future().share();
};

// A ToneEntry handler that holds up the manager's thread while far more tone reports come than
// may wait for it: tone entries are dropped, the end that follows them is still raised.
TEST_F(HandlersWorld, EndBehindAFloodOfToneEntriesIsRaised) {
    constexpr long kTones = 70000;
    SequenceManager manager(sys);
    HoldingFirst slow;
    EventRecorder ends;
    manager.Subscribe(SequenceEvent::ToneEntry, &slow);
    manager.Subscribe(SequenceEvent::SequenceFinished, &ends);
    InterruptCount parsed;
    cm.MessageEventSubscribe(MessageEvent::ControllerInterrupt, &parsed);
    Flush();
    Watched(
        [&] {
            for (long i = 0; i < kTones; ++i)
                unit.RaiseInterrupt(Sim::Sequences::Interrupt::Tone, Sim::Le16(9));
            unit.RaiseInterrupt(Sim::Sequences::Interrupt::Finished, Sim::Le16(3));
            const bool allParsed = WaitUntil([&] { return parsed.n.load() >= kTones + 1; }, 120s);
            slow.Release();
            ASSERT_TRUE(allParsed);
            ASSERT_TRUE(ends.WaitForCount(SequenceEvent::SequenceFinished, 1, 60s))
                << "the end was dropped";
            EXPECT_EQ(ends.Of(SequenceEvent::SequenceFinished).at(0).param, 3);
        },
        300s);
    cm.MessageEventUnsubscribe(MessageEvent::ControllerInterrupt, &parsed);
    EXPECT_GE(slow.calls.load(), 1);
    EXPECT_LT(slow.calls.load(), kTones) << "the backlog of tone entries is bounded";
    manager.Unsubscribe(SequenceEvent::ToneEntry, &slow);
    manager.Unsubscribe(SequenceEvent::SequenceFinished, &ends);
}

// Tone reports that come while a SequenceRecord handler holds the end back (the end, the next
// queue's start, then far more of its tone reports than may wait, all read while the record is
// being raised) stay bounded as when nothing is held: tone entries are dropped, the end and the
// error behind them are raised.
TEST_F(HandlersWorld, ToneEntriesBehindAHeldEndStayBounded) {
    constexpr long kTones = 70000;
    struct Counting : IEventHandler {
        using IEventHandler::EventAction;
        void EventAction(void*, const int, const int) override { n.fetch_add(1); }
        std::atomic<long> n{0};
    } toneEntries;
    EventRecorder outcomes;
    Acting record;
    InterruptCount parsed;
    SequenceManager manager(sys);  // goes before its handlers
    manager.Subscribe(SequenceEvent::ToneEntry, &toneEntries);
    manager.Subscribe(SequenceEvent::SequenceFinished, &outcomes);
    manager.Subscribe(SequenceEvent::SequenceError, &outcomes);
    manager.Subscribe(SequenceEvent::SequenceRecord, &record);
    cm.MessageEventSubscribe(MessageEvent::ControllerInterrupt, &parsed);
    Flush();
    std::atomic<bool> allParsed{false};
    record.On(SequenceEvent::SequenceRecord, [&] {
        unit.RaiseInterrupt(Sim::Sequences::Interrupt::Finished, Sim::Le16(3));
        // Tone reports after that end belong to the next queue only.
        if (!WaitUntil([&] { return parsed.n.load() >= 1; }, 120s)) return;
        if (!manager.StartQueue({})) return;
        for (long i = 0; i < kTones; ++i)
            unit.RaiseInterrupt(Sim::Sequences::Interrupt::Tone, Sim::Le16(9));
        // Raised once every tone entry before it has been.
        unit.RaiseInterrupt(Sim::Sequences::Interrupt::Error, Sim::Le16(5));
        allParsed = WaitUntil([&] { return parsed.n.load() >= kTones + 2; }, 120s);
        // Let the held end go only once every tone report has been queued behind it.
    });
    Watched(
        [&] {
            ASSERT_TRUE(manager.ReadSequenceRecord());
            ASSERT_TRUE(allParsed.load());
            // The unit's own error first: the next queue it was asked to start is empty.
            ASSERT_TRUE(outcomes.WaitForCount(SequenceEvent::SequenceError, 2, 60s))
                << "the error was dropped";
        },
        300s);
    cm.MessageEventUnsubscribe(MessageEvent::ControllerInterrupt, &parsed);
    ASSERT_EQ(outcomes.Of(SequenceEvent::SequenceFinished).size(), 1u) << "the end was dropped";
    EXPECT_GE(toneEntries.n.load(), 1);
    EXPECT_LE(toneEntries.n.load(), static_cast<long>(EventRelay::kMaxPending))
        << "the tone entries kept behind the end are not bounded";
}

// Each sequence of a queue is a playback of its own, from its start to its end. Tone reports the
// unit sends after an end report and before the next playback begins (the unit's start report,
// or a StartQueue) belong to no playback where the unit reports its starts: they are not raised
// after that SequenceFinished. Where no listener has the start report's bit, nothing would tell
// the next sequence's start, and a tone report after an end report (the unit sends them in
// order) can only be the next sequence's: it is raised.
TEST_F(HandlersWorld, ToneEntriesAfterTheEndBelongToTheNextPlayback) {
    namespace Interrupt = Sim::Sequences::Interrupt;
    for (const bool startsReported : {true, false}) {
        SCOPED_TRACE(startsReported ? "starts reported" : "no start reports");
        EventRecorder events, starts;
        InterruptCount parsed;
        SequenceManager manager(sys);  // goes before its handlers
        for (int e : {SequenceEvent::ToneEntry, SequenceEvent::SequenceFinished})
            manager.Subscribe(e, &events);
        if (startsReported) manager.Subscribe(SequenceEvent::SequenceStart, &starts);
        cm.MessageEventSubscribe(MessageEvent::ControllerInterrupt, &parsed);
        auto raiseAndParse = [&](std::initializer_list<std::pair<int, uint16_t>> reports) {
            const long before = parsed.n.load();
            for (const auto& [type, value] : reports)
                unit.RaiseInterrupt(static_cast<uint16_t>(type), Sim::Le16(value));
            const long after = before + static_cast<long>(reports.size());
            return WaitUntil([&] { return parsed.n.load() >= after; });
        };
        ASSERT_TRUE(manager.StartQueue({}));
        ASSERT_TRUE(raiseAndParse({{Interrupt::Tone, 1}, {Interrupt::Finished, 2},
                                   {Interrupt::Tone, 3}, {Interrupt::Tone, 4}}));
        ASSERT_TRUE(manager.StartQueue({}));
        ASSERT_TRUE(raiseAndParse({{Interrupt::Tone, 5}, {Interrupt::Finished, 6}}));
        ASSERT_TRUE(events.WaitForCount(SequenceEvent::SequenceFinished, 2, 20s));
        Flush();
        cm.MessageEventUnsubscribe(MessageEvent::ControllerInterrupt, &parsed);
        std::vector<std::pair<int, int>> seen;
        for (const auto& e : events.Events()) seen.push_back({e.event, e.param});
        std::vector<std::pair<int, int>> expected = {{SequenceEvent::ToneEntry, 1},
                                                     {SequenceEvent::SequenceFinished, 2}};
        if (!startsReported) {
            expected.insert(expected.end(),
                            {{SequenceEvent::ToneEntry, 3}, {SequenceEvent::ToneEntry, 4}});
        }
        expected.insert(expected.end(),
                        {{SequenceEvent::ToneEntry, 5}, {SequenceEvent::SequenceFinished, 6}});
        EXPECT_EQ(seen, expected);
        for (int e : {SequenceEvent::ToneEntry, SequenceEvent::SequenceFinished})
            manager.Unsubscribe(e, &events);
        if (startsReported) manager.Unsubscribe(SequenceEvent::SequenceStart, &starts);
    }
}

// A queue of two sequences, each with a tone entry, then a queue of one: every sequence's start,
// tone entry and end are raised in the unit's order, to the manager that started the queues and
// to one that only listens, whether the unit reports the starts or not.
TEST_F(HandlersWorld, EverySequenceOfAQueueRaisesItsToneEntries) {
    for (const bool startsReported : {true, false}) {
        SCOPED_TRACE(startsReported ? "starts reported" : "no start reports");
        std::vector<int> subscribed = {SequenceEvent::SequenceFinished, SequenceEvent::ToneEntry};
        if (startsReported) subscribed.push_back(SequenceEvent::SequenceStart);
        EventRecorder starting, listening;
        SequenceManager starter(sys);
        SequenceManager listener(sys);
        for (int e : subscribed) {
            starter.Subscribe(e, &starting);
            listener.Subscribe(e, &listening);
        }
        Store(Sequence({1}, true));
        Store(Sequence({2}, true));
        ASSERT_TRUE(starter.StartQueue({}));
        for (int step = 0; step < 4; ++step) unit.Advance(1ms);  // an image, then a tone, twice
        ASSERT_TRUE(starting.WaitForCount(SequenceEvent::SequenceFinished, 2));
        Store(Sequence({3}, true));
        ASSERT_TRUE(starter.StartQueue({}));
        for (int step = 0; step < 2; ++step) unit.Advance(1ms);
        ASSERT_TRUE(starting.WaitForCount(SequenceEvent::SequenceFinished, 3));
        ASSERT_TRUE(listening.WaitForCount(SequenceEvent::SequenceFinished, 3));
        std::vector<int> one = {SequenceEvent::ToneEntry, SequenceEvent::SequenceFinished};
        if (startsReported) one.insert(one.begin(), SequenceEvent::SequenceStart);
        std::vector<int> expected;
        for (int sequence = 0; sequence < 3; ++sequence)
            expected.insert(expected.end(), one.begin(), one.end());
        for (const EventRecorder* r : {&starting, &listening}) {
            std::vector<int> seen;
            for (const auto& e : r->Events()) seen.push_back(e.event);
            EXPECT_EQ(seen, expected) << (r == &starting ? "starting" : "listening");
        }
        for (int e : subscribed) {
            starter.Unsubscribe(e, &starting);
            listener.Unsubscribe(e, &listening);
        }
    }
}

}  // namespace
}  // namespace Nyx::Testing
