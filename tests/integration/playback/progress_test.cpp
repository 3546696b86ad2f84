// Progress reads: which register, how values reach the progress event, and what a failed or
// early reply does to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/Bounded.h"
#include "playback/PlaybackWorld.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Fault;

class Progress : public PlaybackWorld {
  protected:
    // A player that is playing, whose progress events are recorded; message outcomes are
    // watched from after the player's own receiver.
    // The image plays endlessly at 1 kHz, so the counter is the milliseconds the unit's clock
    // has run since the start.
    void Start(const ControllerModel& model = {}) {
        Describe(model);
        player = std::make_unique<ImagePlayer>(sys, Stored(), ImagePlayer::PlayConfiguration(2),
                                               Frequency(1000.0));
        events.Attach(*player, {ImagePlayerEvent::Progress});
        watcher.Attach(cm, {MessageEvent::ResponseOk, MessageEvent::ResponseError,
                            MessageEvent::ResponseTimeout, MessageEvent::ResponseInvalid});
        ASSERT_TRUE(player->Play(0));
        // The counter runs from the start command's arrival.
        ASSERT_TRUE(WaitUntil([&] { return playback.Playing(); }));
    }
    void TearDown() override {
        player.reset();
        PlaybackWorld::TearDown();
    }
    // Waits until the outcome of each of these messages has been handled.
    bool OutcomesOf(const std::vector<int>& ids) {
        return watcher.WaitFor([&](const std::vector<RecordedEvent>& ev) {
            for (int id : ids) {
                if (id < 1) return false;
                bool seen = false;
                for (const auto& e : ev) seen = seen || e.param == id;
                if (!seen) return false;
            }
            return true;
        }, 5s);
    }

    PlayerEvents events;
    SlowHandler slow;
    std::unique_ptr<ImagePlayer> player;
};

TEST_F(Progress, NotPlayingSendsNothing) {
    ImagePlayer idle(sys, Stored(), Frequency(1000.0));
    LogCapture log;
    EXPECT_FALSE(idle.RequestProgress());
    EXPECT_EQ(unit.Log().Size(), 0u);
    // A program may poll between playbacks: its refusal is no error.
    EXPECT_TRUE(log.Has("warning Image Progress request not sent, no playback of this player "
                        "is under way"));
}

struct RegisterCase {
    const char* name;
    bool fastTransfer;
    uint16_t reg;
    uint16_t len;
    uint32_t counter;
    int expected;
};

void PrintTo(const RegisterCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgressRegister : public Progress, public ::testing::WithParamInterface<RegisterCase> {};

const RegisterCase kRegisterCases[] = {
    {"RecordPath16Bit", false, 55, 2, 0x12345, 0x2345},
    {"FastTransfer32Bit", true, 66, 4, 0x12345, 0x12345},
};

TEST_P(ProgressRegister, ReadsTheCounterOfTheGeneration) {
    const auto& c = GetParam();
    Start({c.fastTransfer, 2, 80, false, 4096});
    AdvancePoints(c.counter);
    LogCapture log;
    ASSERT_TRUE(player->RequestProgress());
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::Progress, 1, 5s));
    EXPECT_EQ(events.Values(ImagePlayerEvent::Progress), std::vector<int>{c.expected});
    const auto reads = Sent(17, c.reg);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(reads[0].read);
    EXPECT_EQ(reads[0].len, c.len);
    EXPECT_TRUE(log.Has("info Image Progress request sent"));
}

INSTANTIATE_TEST_SUITE_P(Playback, ProgressRegister, ::testing::ValuesIn(kRegisterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Progress, AllOnesCounterIsTheEmptyMarker) {
    Start({true, 2, 80, false, 4096});
    AdvancePoints(0xffffffffLL);
    ASSERT_TRUE(player->RequestProgress());
    ASSERT_TRUE(OutcomesOf({cm.LastIdOf(HostReport(17, 0x80, 66))}));
    AdvancePoints(5);  // the 32-bit counter wraps to 4
    ASSERT_TRUE(player->RequestProgress());
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::Progress, 1, 5s));
    // A slow machine may see the same counter on a second monitor turn; never the marker.
    for (int v : events.Values(ImagePlayerEvent::Progress)) EXPECT_EQ(v, 4);
}

// A read that fails, or whose reply is not good, gives no value and says so in one line; the
// next read still gives one.
struct FaultCase {
    const char* name;
    Fault fault;
    const char* why;  // as the line says it
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgressFault : public Progress, public ::testing::WithParamInterface<FaultCase> {};

const FaultCase kFaultCases[] = {
    {"NoReply", Fault::NoReply(), "did not come"},
    {"ErrorFlag", Fault::ErrorFlag(), "carried the error flag"},
    {"Refused", Fault::Refused(), "was refused"},
    {"BadCrc", Fault::BadCrc(), "came back corrupted"},
    {"Truncated", Fault::Truncated(1), "carried fewer bytes than asked for"},
};

TEST_P(ProgressFault, GivesNoValue) {
    Start();
    AdvancePoints(7);
    // An unanswered read fails at the receive time-out, well inside the wait below.
    UseShortTimeouts();
    Fault f = GetParam().fault;
    unit.Inject(f.At(17, 55));
    LogCapture log;
    ASSERT_TRUE(player->RequestProgress());
    AdvancePoints(2);
    ASSERT_TRUE(player->RequestProgress());
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::Progress, 1, 5s));
    EXPECT_EQ(events.Values(ImagePlayerEvent::Progress), std::vector<int>{9});
    // One of the two reads (an unanswered one's reply cannot be told from the next one's, so
    // the second takes its place) says why in one line.
    const auto noValue = [&] {
        std::vector<std::string> out;
        for (const auto& l : log.Lines())
            if (l.rfind("error Image Progress (message ", 0) == 0) out.push_back(l);
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return !noValue().empty(); }, 30s));
    const std::string suffix = std::string(") gives no value, its reply ") + GetParam().why;
    const auto lines = noValue();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), suffix.size())), suffix)
        << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Playback, ProgressFault, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply longer than asked carries the value in its leading bytes.
TEST_F(Progress, LongerReplyIsReadByItsLeadingBytes) {
    Start();
    AdvancePoints(7);
    unit.Inject(Fault::Padded(4).At(17, 55));
    ASSERT_TRUE(player->RequestProgress());
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::Progress, 1, 5s));
    EXPECT_EQ(events.Values(ImagePlayerEvent::Progress), std::vector<int>{7});
    EXPECT_EQ(unit.PendingFaults(), 0u);
}

TEST_F(Progress, ValuesArrivingWhileAnEventRunsMergeIntoTheLatest) {
    Start();
    player->Subscribe(ImagePlayerEvent::Progress, &slow);
    AdvancePoints(1);
    ASSERT_TRUE(player->RequestProgress());
    ASSERT_TRUE(slow.WaitForCount(ImagePlayerEvent::Progress, 1, 5s));

    // The monitor thread is inside the first event: both later values wait for it.
    std::vector<int> reads;
    for (int k = 0; k < 2; ++k) {
        AdvancePoints(1);
        ASSERT_TRUE(player->RequestProgress());
        reads.push_back(cm.LastIdOf(HostReport(17, 0x80, 55)));
    }
    ASSERT_TRUE(OutcomesOf(reads));
    slow.Release();

    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::Progress, 2, 5s));
    EXPECT_EQ(events.Values(ImagePlayerEvent::Progress), (std::vector<int>{1, 3}));
    player->Unsubscribe(ImagePlayerEvent::Progress, &slow);
}

TEST_F(Progress, ReplyHandledBeforeItsIdIsKnownStillCounts) {
    Start();
    cm.AnswerBeforeReturning(&watcher);
    AdvancePoints(42);
    ASSERT_TRUE(player->RequestProgress());
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::Progress, 1, 5s));
    EXPECT_EQ(events.Values(ImagePlayerEvent::Progress), std::vector<int>{42});
    cm.AnswerBeforeReturning(nullptr);
}

TEST_F(Progress, OtherInterruptsDoNotDropAWaitingRead) {
    Start();
    AdvancePoints(11);
    unit.Inject(Fault::Late(200ms).At(17, 55));
    ASSERT_TRUE(player->RequestProgress());
    ASSERT_TRUE(AwaitRequest(17, 55));
    // A sequence interrupt while the read waits for its reply.
    ASSERT_TRUE(front.SendInterrupt(2, Sim::Le16(7)));
    ASSERT_TRUE(events.WaitForCount(ImagePlayerEvent::Progress, 1, 5s));
    EXPECT_EQ(events.Values(ImagePlayerEvent::Progress), std::vector<int>{11});
}

// A value that comes while a progress request is under way waits for that call to return, also
// one asked for earlier: its handler may destroy the player. The second request is held inside
// its send while the first one's reply arrives; a handler that ran meanwhile would free what the
// request still uses.
TEST_F(Progress, HandlerThatDestroysThePlayerWaitsForTheRequestUnderWay) {
    Start();
    AdvancePoints(5);
    unit.Inject(Fault::Stall().At(17, 55));
    ASSERT_TRUE(player->RequestProgress());
    ASSERT_TRUE(AwaitRequest(17, 55));
    std::atomic<bool> destroyed{false};
    ActOnce h(ImagePlayerEvent::Progress, [&] {
        player.reset();
        destroyed = true;
    });
    player->Subscribe(ImagePlayerEvent::Progress, &h);
    std::atomic<int> destroyedInCall{-1};
    cm.RefuseSends([&](const HostReport& r) {
        if (r.GetHeader().ADDR != 55 || destroyedInCall.load() != -1) return false;
        unit.EndStall();
        // Nothing to wait for when the value is held back as it should be: a short bound.
        destroyedInCall = WaitUntil([&] { return destroyed.load(); }, 300ms) ? 1 : 0;
        return false;
    });
    Watched([&] {
        ImagePlayer& p = *player;
        ASSERT_TRUE(p.RequestProgress());
        ASSERT_TRUE(h.WaitActed(30s));
    });
    cm.RefuseSends(nullptr);
    EXPECT_EQ(destroyedInCall.load(), 0) << "a value was raised while its request was under way";
    EXPECT_EQ(player, nullptr);
    EXPECT_EQ(h.CallsAfter(), 0);
}

}  // namespace
}  // namespace Nyx::Testing
