// One operation's events in order whatever the threads and handlers do: a start before its end,
// nothing after the end, one start at a time, and no start from the connection's reading thread.
// The races are held open by the handlers themselves at the moment that matters (a handler of
// the start that runs while the end is read), so each outcome is the same on any machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SequenceWorld.h"
#include "common/Bounded.h"
#include "common/EndAtOnce.h"
#include "connection/exchange/Request.h"
#include "nyx/messages/EventTriggers.h"
#include "nyx/messages/FunctionCodes.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/transfers/ImagePlayer.h"
#include "nyx/transfers/ImageTableViewer.h"
#include "nyx/transfers/SequenceDownload.h"
#include "nyx/transfers/SequenceManager.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;

// Runs an action from inside each event of one number (on the raising thread) and records
// every event.
class Reacting : public EventRecorder {
  public:
    void On(int event, std::function<void()> act) {
        event_ = event;
        act_ = std::move(act);
    }

  protected:
    void OnEvent(const RecordedEvent& e) override {
        if (e.event == event_ && act_) act_();
    }

  private:
    int event_ = -1;
    std::function<void()> act_;
};

class OrderWorld : public SequenceWorld {
  protected:
    void Store(const ImageSequence& s) {
        SequenceDownload d(sys, s);
        ASSERT_TRUE(d.Download(false));
    }
    // Waits until the connection has dealt with the outcome of the request with that id.
    bool AwaitOutcome(int id) {
        return watcher.WaitFor([id](const std::vector<RecordedEvent>& ev) {
            for (const auto& e : ev)
                if (e.param == id && e.event >= 1 && e.event <= 7) return true;
            return false;
        });
    }
};

std::vector<int> Numbers(const std::vector<RecordedEvent>& events) {
    std::vector<int> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
}

// An end read while PlaybackStarted is still being raised (its handler waits until the end
// interrupt has been read) is raised only once that handler has returned. Many rounds on one
// player: each is Started then Finished, never the other way round.
TEST_F(OrderWorld, EndFoundDuringTheStartRaiseFollowsIt) {
    EndEveryPlaybackAtOnce(unit);
    Reacting h;  // outlives the player, whose thread may still be in it
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    std::atomic<bool> endSeenDuringStart{false};
    h.On(ImagePlayerEvent::PlaybackStarted, [&] {
        Flush();  // the end interrupt came before this reply, and has been read
        if (h.Of(ImagePlayerEvent::PlaybackFinished).size() >=
            h.Of(ImagePlayerEvent::PlaybackStarted).size()) {
            endSeenDuringStart = true;
        }
    });
    for (int e : {0, 1, 2}) player.Subscribe(e, &h);
    constexpr int kRounds = 30;
    Watched([&] {
        for (int i = 1; i <= kRounds; ++i) {
            ASSERT_TRUE(player.Play(0)) << "round " << i;
            ASSERT_TRUE(h.WaitForCount(ImagePlayerEvent::PlaybackFinished, i)) << "round " << i;
        }
    });
    EXPECT_FALSE(endSeenDuringStart);
    std::vector<int> want;
    for (int i = 0; i < kRounds; ++i) want.insert(want.end(), {1, 2});
    EXPECT_EQ(Numbers(h.Events()), want);
}

struct ProgressCase {
    const char* name;
    bool fromStartHandler;  // the read is asked for, and the end comes, inside PlaybackStarted
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
    *os << c.name;
}

// A progress read answered after its playback's end interrupt has been read belongs to a
// playback that is over: it is dropped, whether the end is raised at once or waits for the
// start's raise to return.
class LateProgress : public OrderWorld, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(LateProgress, AfterTheEndIsDropped) {
    Reacting h;
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    watcher.Attach(cm);  // after the player's receiver: it sees each outcome after the player
    const HostReport progressRead = ReadRequest(17, ControllerRegister::FastProgress, 4);
    auto askThenEnd = [&] {
        // The unit holds the progress reply until the end interrupt has been read.
        unit.Inject(Sim::Fault::Stall().At(17, ControllerRegister::FastProgress));
        ASSERT_TRUE(player.RequestProgress());
        const int id = cm.LastIdOf(progressRead);
        ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
        PlayToTheEnd();
        ASSERT_TRUE(watcher.WaitFor([](const std::vector<RecordedEvent>& ev) {
            for (const auto& e : ev)
                if (e.event == MessageEvent::ControllerInterrupt) return true;
            return false;
        })) << "the end interrupt was read";
        unit.EndStall();
        ASSERT_TRUE(AwaitOutcome(id)) << "the late reply was handled";
    };
    if (GetParam().fromStartHandler) h.On(ImagePlayerEvent::PlaybackStarted, askThenEnd);
    for (int e : {0, 1, 2}) player.Subscribe(e, &h);
    Watched([&] {
        ASSERT_TRUE(player.Play(0));
        if (!GetParam().fromStartHandler) askThenEnd();
        ASSERT_TRUE(h.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1));
        Flush();
    });
    EXPECT_EQ(Numbers(h.Events()), (std::vector<int>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Player, LateProgress,
                         ::testing::Values(ProgressCase{"AfterPlayReturned", false},
                                           ProgressCase{"InsideTheStartHandler", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two starts at once: the first waits for the unit's answer (held late) when the second comes
// from another thread. The second is refused with one log line and sends nothing; the first
// plays and ends once; afterwards a start is taken again.
enum class Owner { Player, Manager, TableViewer };

struct TwoStartsCase {
    const char* name;
    Owner owner;
};

void PrintTo(const TwoStartsCase& c, std::ostream* os) {
    *os << c.name;
}

class TwoStarts : public OrderWorld, public ::testing::WithParamInterface<TwoStartsCase> {};

TEST_P(TwoStarts, SecondIsRefusedAndTheFirstEndsOnce) {
    const bool player = GetParam().owner == Owner::Player;
    EventRecorder ends;
    ImagePlayer imagePlayer(sys, Stored(), Frequency(1000.0));
    SequenceManager manager(sys);
    Store(Sequence({1}));
    const int endEvent = player ? static_cast<int>(ImagePlayerEvent::PlaybackFinished)
                                : static_cast<int>(SequenceEvent::SequenceFinished);
    if (player) {
        imagePlayer.Subscribe(endEvent, &ends);
    } else {
        manager.Subscribe(endEvent, &ends);
    }
    auto start = [&] { return player ? imagePlayer.Play(0) : manager.StartQueue({}); };
    // The first request each start waits for: the controller's status, or the queue's start.
    const int fc = player ? 17 : 24;
    const uint16_t addr = player ? ControllerRegister::Status : 0;
    const std::string refusal = player ? "error Image Playback Start Failed: Already playing back"
                                       : "error Sequence Playback failed: a playback is already "
                                         "under way";
    LogCapture log;
    Watched([&] {
        unit.Log().Clear();
        unit.Inject(Sim::Fault::Late(500ms).At(fc, addr));
        std::future<bool> first = std::async(std::launch::async, start);
        ASSERT_TRUE(AwaitRequest(fc, addr)) << "the first start waits for the unit";
        EXPECT_FALSE(start()) << "the second start while the first is under way";
        EXPECT_TRUE(log.Has(refusal));
        ASSERT_TRUE(first.get());
        Flush();
        if (player) {
            ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
            PlayToTheEnd();
        } else {
            unit.Advance(1ms);  // the sequence's one entry ends
        }
        ASSERT_TRUE(ends.WaitForCount(endEvent, 1));
        // The refused start sent nothing: one status read or one queue start in all.
        std::size_t firstRequests = 0;
        for (const auto& r : Sent(fc, addr)) firstRequests += r.read == player;
        EXPECT_EQ(firstRequests, 1u);
        Flush();
        EXPECT_EQ(ends.Of(endEvent).size(), 1u);
        if (!player) Store(Sequence({2}));
        EXPECT_TRUE(start()) << "idle again once the end was told";
    });
}

INSTANTIATE_TEST_SUITE_P(Owners, TwoStarts,
                         ::testing::Values(TwoStartsCase{"Player", Owner::Player},
                                           TwoStartsCase{"Manager", Owner::Manager}),
                         [](const auto& info) { return std::string(info.param.name); });

// Play from the end handler (on the player's thread) while the application's thread plays too,
// round after round on a unit that ends every playback at once: every true is followed by
// exactly one end, and no start overlaps another.
// Holds the connection's parser in a handler of its own interrupt (type 9, which no operation
// reads) while the unit's reports arrive behind it, so that the parser reads them all in one pass.
class ParserGate : public IEventHandler {
  public:
    static constexpr uint16_t kType = 9;
    using IEventHandler::EventAction;
    void EventAction(void*, const int event, const int param) override {
        if (event != MessageEvent::ControllerInterrupt || ((param >> 16) & 0xFFFF) != kType) return;
        std::unique_lock<std::mutex> lk(m_);
        holding_ = true;
        cv_.notify_all();
        cv_.wait_for(lk, 20s, [this] { return !closed_; });
        holding_ = false;
    }
    // Closes the gate; the next report of its type holds the parser until `Open`.
    void Close() {
        std::lock_guard<std::mutex> lk(m_);
        closed_ = true;
    }
    bool WaitHolding() {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, 20s, [this] { return holding_; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lk(m_);
            closed_ = false;
        }
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
    bool holding_ = false;
};

// The unit starts a queue, ends it, then reports an error: the start report is long, the end and
// the error short, and the parser reads all three in one pass. Every run, SequenceStart comes
// before SequenceFinished, and the error after the end is logged, not raised; the next start's
// own error is raised after everything before it.
TEST_F(OrderWorld, QueueTheUnitStartsAndEndsIsRaisedInOrder) {
    namespace Interrupt = Sim::Sequences::Interrupt;
    constexpr int kRuns = 50;
    EventRecorder h;  // outlives the manager
    SequenceManager manager(sys);
    for (int e : {0, 1, 2, 3}) manager.Subscribe(e, &h);
    ParserGate gate;
    cm.MessageEventSubscribe(MessageEvent::ControllerInterrupt, &gate);
    const ImageSequence s = Sequence({1});
    Store(s);
    for (uint16_t type : {Interrupt::Started, Interrupt::Finished, Interrupt::Error})
        unit.DelayInterrupts(type);
    LogCapture log;
    Watched([&] {
        for (int run = 1; run <= kRuns; ++run) {
            SCOPED_TRACE(run);
            if (run > 1) {
                ASSERT_TRUE(manager.SequenceRequest4(s));
            }
            ASSERT_TRUE(manager.StartQueue({}));
            unit.Advance(1ms);  // its one entry has played
            unit.RaiseInterrupt(Interrupt::Error, Sim::Le16(4));
            gate.Close();
            ASSERT_TRUE(front.SendInterrupt(ParserGate::kType));
            ASSERT_TRUE(gate.WaitHolding());
            const std::size_t listed = cm.ListedMessages();
            ASSERT_EQ(unit.DeliverDelayedInterrupts(), 3u);
            const bool arrived = WaitUntil([&] { return cm.ListedMessages() >= listed + 3; });
            gate.Open();
            ASSERT_TRUE(arrived);
            ASSERT_TRUE(h.WaitForCount(SequenceEvent::SequenceFinished, run));
        }
        // The next start's own error (nothing is queued) comes after whatever the runs raised.
        unit.DelayInterrupts(Interrupt::Error, false);
        ASSERT_TRUE(manager.StartQueue({}));
        ASSERT_TRUE(h.WaitForCount(SequenceEvent::SequenceError, 1));
    });
    cm.MessageEventUnsubscribe(MessageEvent::ControllerInterrupt, &gate);
    std::vector<int> want;
    for (int run = 0; run < kRuns; ++run)
        want.insert(want.end(), {SequenceEvent::SequenceStart, SequenceEvent::SequenceFinished});
    want.push_back(SequenceEvent::SequenceError);
    EXPECT_EQ(Numbers(h.Events()), want);
    const auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "warning Sequence Error 4 reported after the end of the playback: not "
                         "raised"),
              kRuns);
    for (int e : {0, 1, 2, 3}) manager.Unsubscribe(e, &h);
}

TEST_F(OrderWorld, PlaysFromTheEndHandlerAndTheApplicationEachEndOnce) {
    EndEveryPlaybackAtOnce(unit);
    Reacting h;
    std::unique_ptr<ImagePlayer> owned;
    std::atomic<int> trues{0};
    std::atomic<int> handlerPlays{0};
    std::atomic<int> endsHandled{0};
    constexpr int kRounds = 20;
    h.On(ImagePlayerEvent::PlaybackFinished, [&] {
        if (handlerPlays.fetch_add(1) < kRounds && owned->Play(0)) ++trues;
        ++endsHandled;
    });
    owned = std::make_unique<ImagePlayer>(sys, Stored(), Frequency(1000.0));
    ImagePlayer& player = *owned;
    for (int e : {1, 2}) player.Subscribe(e, &h);
    Watched([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (player.Play(0)) ++trues;
        }
        // Settled: every end's handler has returned, and every true has had its end.
        ASSERT_TRUE(WaitUntil(
            [&] {
                const int ends = endsHandled.load();
                return ends >= kRounds && ends == trues.load() &&
                       h.Of(ImagePlayerEvent::PlaybackFinished).size() ==
                           static_cast<std::size_t>(ends);
            },
            30s));
        Flush();
    });
    EXPECT_EQ(h.Of(ImagePlayerEvent::PlaybackStarted).size(), static_cast<std::size_t>(trues));
    EXPECT_EQ(h.Of(ImagePlayerEvent::PlaybackFinished).size(), static_cast<std::size_t>(trues));
    // No end before its start: at every point as many starts as ends, or one more.
    int open = 0;
    for (int e : Numbers(h.Events())) {
        open += e == ImagePlayerEvent::PlaybackStarted ? 1 : -1;
        ASSERT_GE(open, 0);
        ASSERT_LE(open, 1);
    }
}

// A start called from a handler of the connection's message events, on the parser thread (an
// interrupt) or on the sender thread (a write that failed there), refuses before anything
// reaches the unit and says why: a blocking exchange there would wait for its own thread.
struct ConnectionThreadCase {
    const char* name;
    Owner owner;
    int event;  // the message event whose handler starts, and so its thread
};

void PrintTo(const ConnectionThreadCase& c, std::ostream* os) {
    *os << c.name;
}

class StartOnAConnectionThread : public OrderWorld,
                                 public ::testing::WithParamInterface<ConnectionThreadCase> {};

TEST_P(StartOnAConnectionThread, IsRefusedBeforeAnythingIsSent) {
    const auto& c = GetParam();
    ImagePlayer imagePlayer(sys, Stored(), Frequency(1000.0));
    SequenceManager manager(sys);
    ImageTableViewer viewer(sys);
    Store(Sequence({1}));
    std::promise<bool> result;
    std::atomic<bool> called{false};
    struct Handler : IEventHandler {
        std::function<void()> act;
        using IEventHandler::EventAction;
        void EventAction(void*, const int, const int) override { act(); }
    } handler;
    handler.act = [&] {
        if (called.exchange(true)) return;
        cm.FailWrites(false);  // what the start would write could reach the unit
        switch (c.owner) {
            case Owner::Player:
                result.set_value(imagePlayer.Play(0));
                break;
            case Owner::Manager:
                result.set_value(manager.StartQueue({}));
                break;
            case Owner::TableViewer:
                // Its fallback must not take the unsent clear for one the unit refused.
                result.set_value(viewer.Clear());
                break;
        }
    };
    LogCapture log;
    Flush();
    unit.Log().Clear();
    cm.MessageEventSubscribe(c.event, &handler);
    if (c.event == MessageEvent::SendError) {
        cm.FailWrites(true);
        cm.SendMsg(HostReport(17, 0x80, 0));  // the sender thread writes it, and fails
    } else {
        ASSERT_TRUE(front.SendInterrupt(9, {}));
    }
    auto done = result.get_future();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    cm.MessageEventUnsubscribe(c.event, &handler);
    EXPECT_FALSE(done.get());
    Flush();
    EXPECT_EQ(unit.Log().Size(), 1u) << "only the test's own read reached the unit";
    const char* const line[] = {
        "error Image Playback Start Failed: called from one of the connection's own threads "
        "(sender, receiver or parser)",
        "error Sequence Playback failed: called from one of the connection's own threads "
        "(sender, receiver or parser)",
        "error Image table clear: not started, called from one of the connection's own threads "
        "(sender, receiver or parser) (a handler of its message events), which would wait for "
        "itself"};
    EXPECT_TRUE(log.Has(line[static_cast<int>(c.owner)])) << ::testing::PrintToString(log.Lines());
}

INSTANTIATE_TEST_SUITE_P(
    Owners, StartOnAConnectionThread,
    ::testing::Values(
        ConnectionThreadCase{"PlayOnTheParser", Owner::Player, MessageEvent::ControllerInterrupt},
        ConnectionThreadCase{"PlayOnTheSender", Owner::Player, MessageEvent::SendError},
        ConnectionThreadCase{"StartQueueOnTheParser", Owner::Manager,
                             MessageEvent::ControllerInterrupt},
        ConnectionThreadCase{"StartQueueOnTheSender", Owner::Manager, MessageEvent::SendError},
        ConnectionThreadCase{"TableClearOnTheParser", Owner::TableViewer,
                             MessageEvent::ControllerInterrupt},
        ConnectionThreadCase{"TableClearOnTheSender", Owner::TableViewer, MessageEvent::SendError}),
    [](const auto& info) { return std::string(info.param.name); });

// A Progress handler on the player's thread destroys the player while PlaybackStarted is still
// being raised on the caller's thread (that handler waits until the progress handler has
// begun): Play returns true once its handler has returned and touches nothing of the player.
TEST_F(OrderWorld, DestroyedFromProgressWhileTheStartIsRaised) {
    auto player = std::make_unique<ImagePlayer>(sys, Stored(), Frequency(1000.0));
    std::promise<void> progressBegan;
    std::atomic<bool> gone{false};
    Reacting h;
    struct Both : IEventHandler {
        std::function<void(int)> act;
        using IEventHandler::EventAction;
        void EventAction(void*, const int event, const int) override { act(event); }
    } both;
    both.act = [&](int event) {
        if (event == ImagePlayerEvent::PlaybackStarted) {
            ASSERT_TRUE(player->RequestProgress());
            progressBegan.get_future().wait();
        } else if (event == ImagePlayerEvent::Progress) {
            progressBegan.set_value();
            player.reset();  // waits for the start's handler on the other thread to return
            gone = true;
        }
    };
    player->Subscribe(ImagePlayerEvent::PlaybackStarted, &both);
    player->Subscribe(ImagePlayerEvent::Progress, &both);
    Watched([&] {
        ImagePlayer& p = *player;
        EXPECT_TRUE(p.Play(0));
        ASSERT_TRUE(WaitUntil([&] { return gone.load(); }));
    });
    EXPECT_EQ(player, nullptr);
    EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(HostReport(17, 0x80, 0))));
}

}  // namespace
}  // namespace Nyx::Testing

namespace Nyx::Testing {
namespace {

// Every handler of the player and of the manager, on the thread it runs on, calls the kit back
// or destroys its owner while the playback runs to its end; or it closes the connection, or
// unsubscribes another handler that may be running on another thread. Nothing hangs, the
// connection goes on, and an owner that stays has raised one end for each start that returned
// true.
enum class Act { StartAgain, AskAndStop, UnsubscribeItself, UnsubscribeOther, Disconnect, Destroy };

struct AttackCase {
    Owner owner;
    int event;
    Act act;
    std::string name;
};

void PrintTo(const AttackCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<AttackCase> AttackCases() {
    const std::pair<Act, const char*> acts[] = {{Act::StartAgain, "StartAgain"},
                                                {Act::AskAndStop, "AskAndStop"},
                                                {Act::UnsubscribeItself, "UnsubscribeItself"},
                                                {Act::UnsubscribeOther, "UnsubscribeOther"},
                                                {Act::Disconnect, "Disconnect"},
                                                {Act::Destroy, "Destroy"}};
    const std::pair<int, const char*> playerEvents[] = {
        {ImagePlayerEvent::Progress, "Progress"},
        {ImagePlayerEvent::PlaybackStarted, "PlaybackStarted"},
        {ImagePlayerEvent::PlaybackFinished, "PlaybackFinished"}};
    const std::pair<int, const char*> managerEvents[] = {
        {SequenceEvent::SequenceStart, "SequenceStart"},
        {SequenceEvent::SequenceFinished, "SequenceFinished"},
        {SequenceEvent::ToneEntry, "ToneEntry"},
        {SequenceEvent::SequenceRecord, "SequenceRecord"}};
    std::vector<AttackCase> out;
    for (const auto& [act, actName] : acts) {
        for (const auto& [e, n] : playerEvents)
            out.push_back({Owner::Player, e, act, std::string("Player_") + n + "_" + actName});
        for (const auto& [e, n] : managerEvents)
            out.push_back({Owner::Manager, e, act, std::string("Manager_") + n + "_" + actName});
    }
    return out;
}

class Attack : public OrderWorld, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(Attack, HandlersCallBackOrDestroyTheirOwner) {
    const AttackCase& c = GetParam();
    const bool isPlayer = c.owner == Owner::Player;
    std::atomic<int> trues{0};
    std::atomic<bool> acted{false};
    std::atomic<bool> actDone{false};
    Reacting h;
    EventRecorder other;  // listens to every event of the owner beside h
    std::unique_ptr<ImagePlayer> player;
    std::unique_ptr<SequenceManager> manager;
    auto start = [&] {
        const bool ok = isPlayer ? player->Play(0) : manager->StartQueue({});
        if (ok) ++trues;
        return ok;
    };
    h.On(c.event, [&] {
        if (acted.exchange(true)) return;
        switch (c.act) {
            case Act::StartAgain:
                // The unit plays only what its queue holds: the ended sequence is queued again.
                if (!isPlayer) manager->SequenceRequest4(Sequence({1}, true));
                start();
                break;
            case Act::AskAndStop:
                if (isPlayer) {
                    player->RequestProgress();
                    player->Stop(1);
                } else {
                    manager->ReadSequenceRecord();
                    manager->Stop(1);
                }
                break;
            case Act::UnsubscribeItself:
                if (isPlayer) {
                    player->Unsubscribe(c.event, &h);
                } else {
                    manager->Unsubscribe(c.event, &h);
                }
                break;
            case Act::UnsubscribeOther:
                for (int e : {0, 1, 2, 3, 4}) {
                    if (isPlayer && e <= 2) player->Unsubscribe(e, &other);
                    if (!isPlayer) manager->Unsubscribe(e, &other);
                }
                break;
            case Act::Disconnect:
                cm.Disconnect();
                break;
            case Act::Destroy:
                player.reset();
                manager.reset();
                break;
        }
        actDone = true;
    });
    // The manager's playback also ends on an error (a queue the unit cannot play answers so).
    auto ends = [&] {
        return isPlayer ? h.Of(ImagePlayerEvent::PlaybackFinished).size()
                        : h.Of(SequenceEvent::SequenceFinished).size() +
                              h.Of(SequenceEvent::SequenceError).size();
    };
    if (isPlayer) {
        player = std::make_unique<ImagePlayer>(sys, Stored(), Frequency(1000.0));
        for (int e : {0, 1, 2}) player->Subscribe(e, &h);
        for (int e : {0, 1, 2}) player->Subscribe(e, &other);
    } else {
        manager = std::make_unique<SequenceManager>(sys);
        for (int e : {0, 1, 2, 3, 4}) manager->Subscribe(e, &h);
        for (int e : {0, 1, 2, 3, 4}) manager->Subscribe(e, &other);
        Store(Sequence({1}, true));
    }
    // Events that come only once the unit's clock runs; the others come first, and the
    // playback is left running until their handler has acted.
    const bool needsTheClock = c.event == ImagePlayerEvent::PlaybackFinished ||
                               (!isPlayer && (c.event == SequenceEvent::SequenceFinished ||
                                              c.event == SequenceEvent::ToneEntry));
    // A handler may destroy the owner on another thread: the test's thread then calls it only
    // to raise that handler's event.
    const bool mayCall = c.act != Act::Destroy ||
                         (isPlayer && c.event == ImagePlayerEvent::Progress) ||
                         (!isPlayer && c.event == SequenceEvent::SequenceRecord);
    Watched([&] {
        ASSERT_TRUE(start());
        if (isPlayer && mayCall) {
            player->RequestProgress();
        } else if (!isPlayer && mayCall) {
            ASSERT_TRUE(h.WaitForCount(SequenceEvent::SequenceStart, 1));
            manager->ReadSequenceRecord();
        }
        // Runs every playback started meanwhile to its end, until the handler has acted and
        // every true has had its end.
        const bool settled = WaitUntil([&] {
            if (!actDone.load() && !needsTheClock) return false;
            if (isPlayer) {
                // Read once: a stop may end the playback meanwhile.
                const auto end = playback.EndsAt();
                if (end && *end > unit.Now()) unit.Advance(*end - unit.Now());
            } else {
                unit.Advance(10ms);
            }
            Flush();
            if (!actDone.load()) return false;
            return c.act == Act::Destroy || ends() >= static_cast<std::size_t>(trues.load());
        });
        ASSERT_TRUE(settled) << "starts " << trues << ", events "
                             << ::testing::PrintToString(Numbers(h.Events()));
        if (c.act == Act::Destroy) return;
        Flush();
        EXPECT_EQ(ends(), static_cast<std::size_t>(trues.load()))
            << ::testing::PrintToString(Numbers(h.Events()));
    });
    player.reset();
    manager.reset();
    if (c.act == Act::Disconnect) Connect();
    EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(HostReport(17, 0x80, 0))));
}

INSTANTIATE_TEST_SUITE_P(EveryHandler, Attack, ::testing::ValuesIn(AttackCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace Nyx::Testing
