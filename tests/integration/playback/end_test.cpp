// The end of playback: reported by the controller's interrupt where it can arrive, found by
// polling the status register where it cannot, never lost; and the interrupt-mask bit that
// every player on a connection shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

#include "nyx/connection/CM_RS422.h"
#include "platform/PlatformRegistry.h"
#include "platform/SerialPorts.h"
#include "common/EndAtOnce.h"
#include "playback/PlaybackWorld.h"
#include "unitsim/PtyFront.h"
#include "unitsim/SettingsBlocks.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;

class PlaybackEnd : public PlaybackWorld {
  protected:
    std::size_t StatusReads() const { return Sent(17, 54).size(); }
    std::vector<Written> MaskWrites() const {
        std::vector<Written> out;
        for (const auto& w : Writes())
            if (w.fc == 25) out.push_back(w);
        return out;
    }

    PlayerEvents events;
};

constexpr Written kEnableEnd{25, 1, 0x1, 4};
constexpr Written kDisableEnd{25, 0, 0xfffffffe, 4};

TEST_F(PlaybackEnd, InterruptEndsPlayback) {
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    events.Attach(player);
    LogCapture log;
    ASSERT_TRUE(player.Play(0));
    EXPECT_EQ(MaskWrites(), std::vector<Written>{kEnableEnd});
    EXPECT_TRUE(unit.InterruptEnabled(0));
    ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));

    const std::size_t polls = StatusReads();
    PlayToTheEnd();
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 5s));
    EXPECT_EQ(events.Values(ImagePlayerEvent::PlaybackFinished), std::vector<int>{0});
    EXPECT_EQ(StatusReads(), polls) << "the interrupt path needs no status polls";
    EXPECT_TRUE(WaitUntil([&] { return log.Has("info Image Playback Finished"); }));
    EXPECT_FALSE(player.RequestProgress());
}

// Beside the interrupt the status is read now and then: an end whose interrupt was lost on the
// way (the unit's mask lost its bit just before the end, so it sent none) is still found, and
// one whose interrupt came is not reported a second time.
TEST_F(PlaybackEnd, BackstopFindsAnEndWhoseInterruptWasLostAndNeverDoublesOne) {
    for (const bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "interrupt lost" : "interrupt delivered");
        const std::size_t interruptsBefore = unit.SentInterrupts().size();
        PlayerEvents ev;
        auto player = std::make_unique<ImagePlayer>(sys, Stored(), Frequency(1000.0));
        ev.Attach(*player);
        backstop.Set(20ms);
        ASSERT_TRUE(player->Play(0));
        ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
        ASSERT_TRUE(WaitUntil([&] { return StatusReads() >= 2; })) << "read while playing";
        if (lost) unit.WithState([](Sim::UnitState& s) { s.interruptMask &= ~1u; });
        PlayToTheEnd();
        ASSERT_TRUE(ev.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 10s));
        EXPECT_EQ(unit.SentInterrupts().size(), interruptsBefore + (lost ? 0 : 1));
        EXPECT_FALSE(player->RequestProgress());
        player.reset();  // nothing is raised after this
        EXPECT_EQ(ev.Values(ImagePlayerEvent::PlaybackFinished), std::vector<int>{0});
        backstop.Set(1h);
        unit.WithState([](Sim::UnitState& s) { s.interruptMask |= 1u; });
    }
}

// A connection that closes, or whose link dies, while an image plays: the player stops
// watching and says so once, with -1 (the end was not seen), on either road; it plays again
// once the connection is back.
TEST_F(PlaybackEnd, LostConnectionEndsThePlaybackOnceUnseen) {
    struct Case {
        const char* name;
        int revision;
        bool linkDies;  // else the connection is closed
        bool reopened;  // and opened again at once, before the player looks
    };
    const Case cases[] = {{"closed, interrupt road", 80, false, false},
                          {"closed, polled", 46, false, false},
                          {"closed and opened again, interrupt road", 80, false, true},
                          {"closed and opened again, polled", 46, false, true},
                          {"link dies, interrupt road", 80, true, false},
                          {"link dies, polled", 46, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Describe({false, 1, c.revision, false, 4096});
        PlayerEvents ev;
        ImagePlayer player(sys, Stored(), Frequency(1000.0));
        ev.Attach(player);
        backstop.Set(20ms);
        ASSERT_TRUE(player.Play(0));
        ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
        if (c.linkDies) {
            cm.ThrowOnNextWrite();  // the next status read's
        } else {
            cm.Disconnect();
            if (c.reopened) cm.Connect("link");
        }
        ASSERT_TRUE(ev.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 10s));
        EXPECT_EQ(ev.Values(ImagePlayerEvent::PlaybackFinished), std::vector<int>{-1});
        EXPECT_FALSE(player.RequestProgress());

        // The unit played on meanwhile; once it is done and the connection is back, the same
        // player plays again, and its end is the only other one reported.
        playback.End();
        cm.Disconnect();
        cm.Connect("link");
        ASSERT_TRUE(cm.IsOpen());
        // The closing request cleared the unit's interrupt mask; opening again sets what the
        // player still listens for, so its end comes by interrupt with the backstop out of
        // reach.
        if (c.revision >= 47) {
            ASSERT_TRUE(WaitUntil([&] { return unit.InterruptEnabled(0); }));
            backstop.Set(1h);
        }
        ASSERT_TRUE(player.Play(0));
        ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
        PlayToTheEnd();
        ASSERT_TRUE(ev.WaitForCount(ImagePlayerEvent::PlaybackFinished, 2, 10s));
        EXPECT_EQ(ev.Values(ImagePlayerEvent::PlaybackFinished), (std::vector<int>{-1, 0}));
        backstop.Set(1h);
    }
}

TEST_F(PlaybackEnd, ForcedStopIsReportedAsTheEnd) {
    Describe({true, 2, 80, false, 4096});
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    events.Attach(player);
    ASSERT_TRUE(player.Play(0));
    ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
    ASSERT_TRUE(player.Stop(1));
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 5s));
}

TEST_F(PlaybackEnd, LinkWithoutInterruptPathIsPolled) {
    cm.SetInterruptPath(false);
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    events.Attach(player);
    ASSERT_TRUE(player.Play(0));
    ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
    EXPECT_TRUE(unit.InterruptEnabled(0));
    ASSERT_TRUE(WaitUntil([&] { return StatusReads() >= 2; })) << "polls while playing";
    PlayToTheEnd();
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 10s));
    EXPECT_EQ(events.Of(ImagePlayerEvent::PlaybackFinished).size(), 1u);
}

TEST_F(PlaybackEnd, GracefulStopEndsWithThePass) {
    Describe({true, 2, 80, false, 4096});
    ImagePlayer::PlayConfiguration three(1);
    three.RepeatCount = 3;
    ImagePlayer player(sys, Stored(100), three, Frequency(1000.0));
    events.Attach(player);
    ASSERT_TRUE(player.Play(0));
    ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
    const auto end = playback.EndsAt();
    ASSERT_TRUE(end);

    AdvancePoints(150);  // halfway through the second of three passes
    ASSERT_TRUE(player.Stop());
    ASSERT_TRUE(WaitUntil([&] { return playback.EndsAt() == *end - 100ms; }));
    AdvancePoints(49);
    EXPECT_TRUE(playback.Playing());
    AdvancePoints(1);
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 5s));
}

TEST_F(PlaybackEnd, OldFirmwareIsPolled) {
    Describe({false, 1, 46, false, 4096});
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    events.Attach(player);
    ASSERT_TRUE(player.Play(0));
    EXPECT_TRUE(MaskWrites().empty()) << "firmware of revision 46 has no end interrupt";
    ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));

    // Polls go on while playing, and the first after the end reports it.
    ASSERT_TRUE(WaitUntil([&] { return StatusReads() >= 3; }));
    PlayToTheEnd();
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 5s));
    for (const auto& r : Sent(17, 54)) EXPECT_TRUE(r.read && r.len == 2);
}

// The unit refuses, flags or does not answer the start command or one of the writes that
// program the playback before it, on the road where the end comes by interrupt and on the
// polled one: Play returns false with one log line, raises nothing, and the player is idle at
// once. Nothing more reaches the unit for that start (no later write, no start command, no
// status read watches it); the next start plays and ends once.
struct StartFaultCase {
    const char* name;
    ControllerModel model;
    ImagePlayer::PlayConfiguration config;
    int fc;
    uint16_t addr;
    Sim::Fault fault;
    const char* line;
};

void PrintTo(const StartFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class StartFault : public PlaybackEnd, public ::testing::WithParamInterface<StartFaultCase> {};

TEST_P(StartFault, FailsPlayAndLeavesThePlayerIdle) {
    const auto& c = GetParam();
    UseShortTimeouts();
    Describe(c.model);
    ImagePlayer player(sys, Stored(), c.config, Frequency(1000.0));
    events.Attach(player);
    Flush();
    unit.Log().Clear();
    unit.Inject(Sim::Fault(c.fault).At(c.fc, c.addr));
    LogCapture log;
    EXPECT_FALSE(player.Play(0));
    std::size_t failures = 0;
    for (const std::string& line : log.Lines())
        failures += line.rfind("error Image Playback Start Failed", 0) == 0;
    EXPECT_EQ(failures, 1u);
    EXPECT_TRUE(log.Has(c.line));
    EXPECT_FALSE(player.RequestProgress()) << "the player counts as playing";
    // A flagged start was carried out: that playback ends before the next start.
    if (playback.Playing()) PlayToTheEnd();
    Flush();
    // Only reads that check the link may follow the failed write (after a silence the
    // connection reads fixed registers until it is in step again).
    const auto sent = unit.Log().Snapshot();
    auto after = std::find_if(sent.rbegin(), sent.rend(), [&](const Sim::Request& r) {
        return r.fc == c.fc && r.addr == c.addr && !r.read;
    });
    ASSERT_NE(after, sent.rend()) << "the failing write never reached the unit";
    for (auto r = sent.rbegin(); r != after; ++r)
        EXPECT_TRUE(r->read && !(r->fc == 17 && r->addr == 54))
            << "fc " << r->fc << " addr " << r->addr << " followed the failed write";
    if (!(c.fc == 17 && c.addr == 53)) {
        EXPECT_TRUE(Sent(17, 53).empty()) << "a start command followed a failed programming write";
    }
    EXPECT_TRUE(events.Events().empty());

    ASSERT_TRUE(player.Play(0)) << "busy after a failed start";
    ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
    PlayToTheEnd();
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 5s));
    Flush();
    EXPECT_EQ(events.Values(ImagePlayerEvent::PlaybackStarted), std::vector<int>{0});
    EXPECT_EQ(events.Values(ImagePlayerEvent::PlaybackFinished), std::vector<int>{0});
}

// Every programming write goes out: counted repeats (70), a delayed trigger (50, 52), and the
// clock divider of the road (49, or 69 for an external clock with fast transfer).
ImagePlayer::PlayConfiguration AllWrites(int clockSource) {
    ImagePlayer::PlayConfiguration c;
    c.ClockSource = clockSource;
    c.TriggerMode = 0;
    c.RepeatMode = 1;
    c.RepeatCount = 300;
    c.Delay = 5;
    return c;
}

constexpr ControllerModel kInterruptRoad{false, 1, 80, false, 4096};
constexpr ControllerModel kPolledRoad{false, 1, 46, false, 4096};
constexpr ControllerModel kFastRoad{true, 2, 80, false, 4096};
constexpr const char* kStartRefused = "error Image Playback Start Failed: Play Command Refused";
constexpr const char* kStartFailed = "error Image Playback Start Failed: Play Command Failed";
constexpr const char* kProgramRefused =
    "error Image Playback Start Failed: Playback Programming Refused";
constexpr const char* kProgramFailed =
    "error Image Playback Start Failed: Playback Programming Failed";

const StartFaultCase kStartFaults[] = {
    {"RefusedWithInterrupt", kInterruptRoad, {}, 17, 53, Sim::Fault::Refused(), kStartRefused},
    {"FlaggedWithInterrupt", kInterruptRoad, {}, 17, 53, Sim::Fault::ErrorFlag(), kStartRefused},
    {"UnansweredWithInterrupt", kInterruptRoad, {}, 17, 53, Sim::Fault::NoReply(), kStartFailed},
    {"RefusedPolled", kPolledRoad, {}, 17, 53, Sim::Fault::Refused(), kStartRefused},
    {"FlaggedPolled", kPolledRoad, {}, 17, 53, Sim::Fault::ErrorFlag(), kStartRefused},
    {"UnansweredPolled", kPolledRoad, {}, 17, 53, Sim::Fault::NoReply(), kStartFailed},
    {"ModeRefused", kInterruptRoad, AllWrites(0), 17, 51, Sim::Fault::Refused(), kProgramRefused},
    {"RepeatCountFlagged", kPolledRoad, AllWrites(0), 17, 70, Sim::Fault::ErrorFlag(),
     kProgramRefused},
    {"DelayUnanswered", kInterruptRoad, AllWrites(0), 17, 50, Sim::Fault::NoReply(),
     kProgramFailed},
    {"PolarityRefused", kPolledRoad, AllWrites(0), 17, 52, Sim::Fault::Refused(), kProgramRefused},
    {"ClockDividerFlagged", kInterruptRoad, AllWrites(0), 17, 49, Sim::Fault::ErrorFlag(),
     kProgramRefused},
    {"ExternalDividerRefused", kFastRoad, AllWrites(1), 17, 69, Sim::Fault::Refused(),
     kProgramRefused},
    {"SynthesiserSetUpUnanswered", kPolledRoad, {}, 7, 72, Sim::Fault::NoReply(), kProgramFailed},
    {"SynthesiserSetUpFlagged", kFastRoad, {}, 7, 72, Sim::Fault::ErrorFlag(), kProgramRefused},
    {"ImageLengthRefused", kFastRoad, {}, 17, 64, Sim::Fault::Refused(),
     "error Image Playback Start Failed: Image Length Program Refused"},
    {"ImageLengthUnanswered", kFastRoad, {}, 17, 64, Sim::Fault::NoReply(),
     "error Image Playback Start Failed: Image Length Program Failed"},
};

INSTANTIATE_TEST_SUITE_P(Playback, StartFault, ::testing::ValuesIn(kStartFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The unit does not take the end interrupt's mask bit: its request is refused, flagged or left
// unanswered. Play still starts, the player does not wait for that interrupt: the status reads
// end the playback once (flagged, the unit may have set the bit all the same, and its report
// may tell the end first), and the player is free for the next start, which ends the same way.
struct MaskFaultCase {
    const char* name;
    Sim::Fault fault;
};

void PrintTo(const MaskFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class EndMaskNotTaken : public PlaybackEnd, public ::testing::WithParamInterface<MaskFaultCase> {};

TEST_P(EndMaskNotTaken, StatusEndsThePlaybackAndThePlayerIsFree) {
    UseShortTimeouts();
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    LogCapture log;
    unit.Inject(Sim::Fault(GetParam().fault).At(25, 1));
    events.Attach(player);
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(player.Play(0));
        ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
        PlayToTheEnd();
        ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::PlaybackFinished, round, 10s))
            << "the player waits for an end interrupt the unit did not take";
    }
    Flush();
    EXPECT_EQ(unit.PendingFaults(), 0u);
    EXPECT_EQ(events.Values(ImagePlayerEvent::PlaybackStarted), (std::vector<int>{0, 0}));
    EXPECT_EQ(events.Values(ImagePlayerEvent::PlaybackFinished), (std::vector<int>{0, 0}));
    EXPECT_TRUE(log.Has("warning Interrupt mask 0x1 not taken by the unit (refused, flagged or "
                        "unanswered): its interrupts are not waited for"));
}

INSTANTIATE_TEST_SUITE_P(Playback, EndMaskNotTaken,
                         ::testing::Values(MaskFaultCase{"Refused", Sim::Fault::Refused()},
                                           MaskFaultCase{"Flagged", Sim::Fault::ErrorFlag()},
                                           MaskFaultCase{"Unanswered", Sim::Fault::NoReply()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackEnd, EndLatchedWhileTheMonitorIsBusy) {
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    events.Attach(player, {ImagePlayerEvent::PlaybackFinished});
    SlowHandler slow;
    player.Subscribe(ImagePlayerEvent::PlaybackFinished, &slow);
    // Subscribed after the player: it sees an interrupt once the player has handled it.
    watcher.Attach(cm, {MessageEvent::ControllerInterrupt});

    ASSERT_TRUE(player.Play(0));
    ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
    playback.End();
    // The player's event thread now sits in the first end's handler; the second playback
    // starts and ends meanwhile, and its end waits its turn.
    ASSERT_TRUE(slow.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 5s));
    ASSERT_TRUE(player.Play(0));
    ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
    playback.End();
    ASSERT_TRUE(watcher.WaitForCount(MessageEvent::ControllerInterrupt, 2, 5s));
    slow.Release();

    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::PlaybackFinished, 2, 5s));
    player.Unsubscribe(ImagePlayerEvent::PlaybackFinished, &slow);
    EXPECT_EQ(events.Of(ImagePlayerEvent::PlaybackFinished).size(), 2u);
}

TEST_F(PlaybackEnd, EndBeforePlayReturnsIsKept) {
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    events.Attach(player);
    EndEveryPlaybackAtOnce(unit);
    ASSERT_TRUE(player.Play(0));
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 5s));
    EXPECT_FALSE(player.RequestProgress());
}

// On a controller that raises the end interrupt, a playback armed to wait for its trigger shows
// the controller idle: the status reads taken before it starts do not end it. Once it has been
// seen playing, its end is the interrupt's (and only that one is reported).
TEST_F(PlaybackEnd, ArmedPlaybackIsNotEndedByReadsBeforeItsTrigger) {
    playback.AwaitTrigger(true);
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    events.Attach(player);
    // After the player's receiver: it sees a reply once the player has.
    watcher.Attach(cm, {MessageEvent::ResponseOk});
    backstop.Set(20ms);
    ASSERT_TRUE(player.Play(0));
    ASSERT_TRUE(WaitUntil([&] { return playback.Armed(); }));
    const std::size_t reads = StatusReads();
    ASSERT_TRUE(WaitUntil([&] { return StatusReads() >= reads + 3; })) << "read while armed";
    const int last = cm.LastIdOf(HostReport(17, 0x80, 54));
    ASSERT_TRUE(watcher.WaitFor([&](const std::vector<RecordedEvent>& ev) {
        for (const auto& e : ev)
            if (e.event == MessageEvent::ResponseOk && e.param == last) return true;
        return false;
    }));
    EXPECT_TRUE(player.RequestProgress()) << "still playing for the player";

    playback.Trigger();
    ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
    PlayToTheEnd();
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 10s));
    EXPECT_EQ(events.Values(ImagePlayerEvent::PlaybackFinished), std::vector<int>{0});
}

// Whoever has seen the end can play again at once, from the end's handler too (on the player's
// event thread, where Play may wait for the unit's replies and raise PlaybackStarted).
TEST_F(PlaybackEnd, PlayAgainFromThePlaybackFinishedHandler) {
    struct Again : PlayerEvents {
        ImagePlayer* player = nullptr;
        std::atomic<int> replayed{-1};  // Play's result from the handler; -1 before it
      protected:
        void OnEvent(const RecordedEvent& e) override {
            if (e.event != ImagePlayerEvent::PlaybackFinished || replayed != -1) return;
            replayed = player->Play(0) ? 1 : 0;
        }
    } again;
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    again.player = &player;
    again.Attach(player);
    ASSERT_TRUE(player.Play(0));
    ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
    PlayToTheEnd();
    ASSERT_TRUE(WaitUntil([&] { return again.replayed != -1; })) << "Play from the handler hangs";
    EXPECT_EQ(again.replayed, 1);
    ASSERT_TRUE(WaitUntil([&] { return playback.Starts() == 2 && playback.Playing(); }));
    PlayToTheEnd();
    ASSERT_TRUE(again.WaitForCount(ImagePlayerEvent::PlaybackFinished, 2, 10s));
    EXPECT_EQ(again.Values(ImagePlayerEvent::PlaybackStarted), (std::vector<int>{0, 0}));
    EXPECT_EQ(again.Values(ImagePlayerEvent::PlaybackFinished), (std::vector<int>{0, 0}));
}

// A handler of the end destroys its player, whichever road told the end: the handler returns,
// and nothing of the player is touched afterwards (the sanitizers watch).
TEST_F(PlaybackEnd, DestroyedFromItsEndHandler) {
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "told by the status" : "told by the interrupt");
        struct Destroying : IEventHandler {
            std::unique_ptr<ImagePlayer>* owner = nullptr;
            std::promise<int> done;
            std::atomic<bool> called{false};
            using IEventHandler::EventAction;
            void EventAction(void*, const int, const int param) override {
                if (called.exchange(true)) return;
                owner->reset();
                done.set_value(param);
            }
        } h;
        auto player = std::make_unique<ImagePlayer>(sys, Stored(), Frequency(1000.0));
        h.owner = &player;
        player->Subscribe(ImagePlayerEvent::PlaybackFinished, &h);
        std::future<int> done = h.done.get_future();
        backstop.Set(lost ? 20ms : 1h);
        ASSERT_TRUE(player->Play(0));
        ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
        if (lost) {
            const std::size_t reads = StatusReads();
            ASSERT_TRUE(WaitUntil([&] { return StatusReads() >= reads + 2; }));
            unit.WithState([](Sim::UnitState& s) { s.interruptMask &= ~1u; });
        }
        PlayToTheEnd();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(done.get(), 0);
        EXPECT_EQ(player, nullptr);
    }
    backstop.Set(1h);
    EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(HostReport(17, 0x80, 0))));
}

// Handlers of the end event across players on one connection: the bit is cleared only when the
// last of them leaves, however it leaves.
TEST_F(PlaybackEnd, MaskBitIsSharedByThePlayersOfAConnection) {
    PlayerEvents a1, a2, b1;
    auto first = std::make_unique<ImagePlayer>(sys, Stored(), Frequency(1000.0));
    auto second = std::make_unique<ImagePlayer>(sys, Stored(), Frequency(1000.0));
    first->Subscribe(ImagePlayerEvent::PlaybackFinished, &a1);
    first->Subscribe(ImagePlayerEvent::PlaybackFinished, &a2);
    second->Subscribe(ImagePlayerEvent::PlaybackFinished, &b1);
    Flush();
    EXPECT_EQ(MaskWrites(), (std::vector<Written>{kEnableEnd, kEnableEnd, kEnableEnd}));

    first->Unsubscribe(ImagePlayerEvent::PlaybackFinished, &a1);
    Flush();
    EXPECT_EQ(MaskWrites().size(), 3u) << "one of two handlers left";

    first->Unsubscribe(ImagePlayerEvent::PlaybackFinished, &a2);
    Flush();
    EXPECT_EQ(MaskWrites().size(), 3u) << "another player still listens";
    EXPECT_TRUE(unit.InterruptEnabled(0));

    first.reset();
    Flush();
    EXPECT_EQ(MaskWrites().size(), 3u);

    // Destroying the last listening player clears the bit.
    second.reset();
    Flush();
    EXPECT_EQ(MaskWrites().back(), kDisableEnd);
    EXPECT_FALSE(unit.InterruptEnabled(0));
}

TEST_F(PlaybackEnd, UnsubscribingTheLastHandlerClearsTheBit) {
    for (int revision : {80, 46}) {
        Describe({false, 1, revision, false, 4096});
        unit.Log().Clear();
        PlayerEvents h;
        ImagePlayer player(sys, Stored(), Frequency(1000.0));
        player.Subscribe(ImagePlayerEvent::PlaybackFinished, &h);
        player.Subscribe(ImagePlayerEvent::Progress, &h);
        player.Unsubscribe(ImagePlayerEvent::Progress, &h);
        player.Unsubscribe(ImagePlayerEvent::PlaybackFinished, &h);
        Flush();
        std::vector<Written> expected;
        if (revision > 46) expected.push_back(kEnableEnd);
        expected.push_back(kDisableEnd);
        EXPECT_EQ(MaskWrites(), expected) << "revision " << revision;
    }
}

// A unit behind a pseudo-terminal: the serial link carries no interrupts, so even firmware
// that raises the end interrupt is polled.
class SerialPlaybackEnd : public ::testing::Test {
  protected:
    SerialPlaybackEnd() { boost::log::core::get()->set_logging_enabled(false); }

    void SetUp() override {
        ASSERT_TRUE(front.Valid()) << "no pseudo-terminal";
        unit.SetMagic(Sim::Board::Controller, Sim::Magic::NyxC);
        PlatformRegistry::SetSerialPortLister(
            std::make_shared<FixedSerialPortLister>(std::vector<std::string>{front.DevicePath()}));
        cm = std::make_unique<CM_RS422>();
        cm->SetTimeouts(200, 300, 2000, 0);
        const std::string port = std::string(Sim::Settings::DefaultName) + ":" + front.DevicePath();
        cm->Connect(port);
        ASSERT_TRUE(cm->IsOpen());
        sys = std::make_unique<NyxSystem>(cm.get(), port);
        NyxController::Capabilities caps;
        caps.MaxImageRate = Frequency(1e6);
        sys->SetController(NyxController("NyxC", "Test controller", caps, Firmware(1, 80), {}));
        NyxSynthesiser::Capabilities synth;
        synth.MaxImageRate = Frequency(1e6);
        sys->SetSynthesiser(
            NyxSynthesiser("Nyx4", "Test synthesiser", synth, Firmware(1, 80), {}, nullptr));
    }
    void TearDown() override {
        if (cm) cm->Disconnect();
    }

    PlatformRegistry::Scope registry;
    Sim::Unit unit;
    Sim::PlaybackModel playback{unit};
    Sim::PtyFront front{unit};
    std::unique_ptr<CM_RS422> cm;
    std::unique_ptr<NyxSystem> sys;
};

TEST_F(SerialPlaybackEnd, EndFoundByPolling) {
    const Sim::Uuid uuid = UuidOf(5);
    Sim::SetSoloImage(unit, 99, uuid);
    std::array<uint8_t, 16> id{};
    std::copy(uuid.begin(), uuid.end(), id.begin());
    PlayerEvents events;
    ImagePlayer player(*sys, ImageTableEntry(0, 0, 100, 2000, 0, id, "solo"), Frequency(1000.0));
    events.Attach(player);
    ASSERT_TRUE(player.Play(0));
    ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
    EXPECT_TRUE(unit.InterruptEnabled(0)) << "the bit is set; the link just cannot carry it";

    const auto end = playback.EndsAt();
    ASSERT_TRUE(end);
    unit.Advance(*end - unit.Now());
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 10s));
    EXPECT_GE(unit.Log().Matching(17, 54).size(), 2u);
}

}  // namespace
}  // namespace Nyx::Testing
