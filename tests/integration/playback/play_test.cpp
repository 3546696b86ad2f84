// Starting and stopping playback: the controller's state checks, the failures and their log
// lines, the start event and the stop requests.
#include <gtest/gtest.h>

#include "nyx/data/Image.h"
#include "playback/PlaybackWorld.h"

namespace Nyx::Testing {
namespace {

using Sim::Fault;

constexpr const char* kAlreadyPlaying = "error Image Playback Start Failed: Already playing back";
constexpr const char* kNoSimultaneous =
    "error Image Playback Start Failed: Simultaneous playback/download not supported";

// One state of the status word at (17, 54). Bit 0x1 stands for a running playback and bit 0x2 for
// a running download, while `simultaneous` is the controller's ability to do both. `line` is null
// exactly where `starts` is true, so the test reads it only for a refusal.
struct StatusCase {
    const char* name;
    bool simultaneous;
    uint16_t status;
    bool starts;
    const char* line;  // logged when refused
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the struct as raw bytes instead of the case name.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class ControllerStatus : public PlaybackWorld, public ::testing::WithParamInterface<StatusCase> {};

// The playing bit is judged before the downloading bit: 0x3 is refused as already playing even
// though that controller allows simultaneous work. Status 0x2 alone is decided by `simultaneous`,
// refused without it and started with it.
const StatusCase kStatusCases[] = {
    {"Idle", false, 0x0, true, nullptr},
    {"AlreadyPlaying", true, 0x1, false, kAlreadyPlaying},
    {"PlayingWhileDownloading", true, 0x3, false, kAlreadyPlaying},
    {"DownloadingWithoutSimultaneousPlayback", false, 0x2, false, kNoSimultaneous},
    {"DownloadingWithSimultaneousPlayback", true, 0x2, true, nullptr},
};

TEST_P(ControllerStatus, DecidesWhetherPlaybackStarts) {
    const auto& c = GetParam();
    Describe({false, 1, 80, c.simultaneous, 4096});
    const ImageTableEntry entry = Stored();
    // Only the download bit is set by hand. The playing bit comes from Begin, so for 0x3 the word
    // is first set to 2 and playback is begun after that.
    unit.SetWord(17, 54, c.status & 0x2);
    if (c.status & 0x1) playback.Begin();
    PlayerEvents events;
    ImagePlayer player(sys, entry, Frequency(1000.0));
    events.Attach(player, {ImagePlayerEvent::PlaybackStarted});
    LogCapture log;

    EXPECT_EQ(player.Play(0), c.starts);
    if (c.starts) {
        // Comparing with a list of one value also proves that the event is raised exactly once.
        EXPECT_EQ(events.Values(ImagePlayerEvent::PlaybackStarted), std::vector<int>{0});
        EXPECT_TRUE(log.Has("info Image Playback Start request sent"));
        // With the default configuration the record path takes four writes: registers 51 and 49,
        // the synthesiser's register 72, then the start command, which has to be the last.
        EXPECT_EQ(AwaitWrites(4).back(), Reg(53, 4));
    } else {
        EXPECT_TRUE(log.Has(c.line));
        EXPECT_TRUE(Writes().empty()) << "a refused start writes nothing";
        EXPECT_TRUE(events.Events().empty());
        EXPECT_FALSE(player.RequestProgress()) << "the player does not count as playing";
    }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Playback, ControllerStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackWorld, UnreadableStatusCountsAsIdle) {
    const ImageTableEntry entry = Stored();
    // Playback really is running here, so a status that could be read would refuse the start. Play
    // succeeds only because the failed read is taken as idle.
    playback.Begin();
    unit.Inject(Fault::ErrorFlag().At(17, 54));
    ImagePlayer player(sys, entry, Frequency(1000.0));
    EXPECT_TRUE(player.Play(0));
}

TEST_F(PlaybackWorld, ImageChangedAfterItsDownloadIsNotTheStoredOne) {
    Image image(10, ImagePoint());
    Store(image.GetUUID(), 10);
    // Adding a point after Store leaves the image with a UUID that differs from the one the
    // controller holds, so the player built next asks for an image that is not there.
    image.AddPoint(ImagePoint());
    ImagePlayer player(sys, image);
    LogCapture log;
    EXPECT_FALSE(player.Play(0));
    EXPECT_TRUE(log.Has("error Image Playback Start Failed: UUID Mismatch"));
    EXPECT_TRUE(Writes().empty());
}

TEST_F(PlaybackWorld, StoredUuidMustBeReadInGoodOrder) {
    UseShortTimeouts();
    // A missing reply, an error reply and a reply of 15 of the UUID's 16 bytes must all end in the
    // same refusal. Short timeouts keep the missing reply from holding up the test.
    for (Fault f : {Fault::NoReply(), Fault::ErrorFlag(), Fault::Truncated(15)}) {
        const ImageTableEntry entry = Stored();
        unit.Inject(f.At(17, 56));
        ImagePlayer player(sys, entry, Frequency(1000.0));
        LogCapture log;
        EXPECT_FALSE(player.Play(0));
        EXPECT_TRUE(log.Has("error Image Playback Start Failed: Couldn't read back UUID"));
        EXPECT_TRUE(Writes().empty());
    }
}

// Replies longer than asked are read by their first bytes: the status word and the UUID.
TEST_F(PlaybackWorld, LongerRepliesAreReadByTheirFirstBytes) {
    const ImageTableEntry entry = Stored();
    unit.Inject(Fault::Padded(4).At(17, 54));
    unit.Inject(Fault::Padded(4).At(17, 56));
    {
        ImagePlayer player(sys, entry, Frequency(1000.0));
        EXPECT_TRUE(player.Play(0));
        // No fault left pending proves that Play read both the status word and the UUID, and so
        // met both padded replies.
        EXPECT_EQ(unit.PendingFaults(), 0u);
        player.Stop();
    }
    // The first half cannot show that the padded status was understood, because an unreadable
    // status also lets playback start. With the word at 1, only a correctly read value leads to a
    // refusal.
    unit.SetWord(17, 54, 1);
    unit.Inject(Fault::Padded(4).At(17, 54));
    ImagePlayer player(sys, entry, Frequency(1000.0));
    LogCapture log;
    EXPECT_FALSE(player.Play(0));
    EXPECT_TRUE(log.Has("error Image Playback Start Failed: Already playing back"));
}

TEST_F(PlaybackWorld, ImageMissingFromTheTableLeavesThePlayerIdle) {
    Describe({true, 2, 80, false, 4096});
    Stored(100, 3);
    // This entry is built by hand and is not the one Stored put in the table, so the play request
    // by UUID finds no image to start.
    const ImageTableEntry entry = ImageTableEntry(0, 0x1000, 100, 2000, 0x8667, {}, "gone");
    PlayerEvents events;
    ImagePlayer player(sys, entry, Frequency(1000.0));
    events.Attach(player);
    LogCapture log;
    EXPECT_FALSE(player.Play(0));
    EXPECT_TRUE(log.Has("error Image Playback Start Failed: Unable to start DMA"));
    // Registers 64 and 53 follow the play request in the FastTransfer start, so a refused request
    // must end the sequence before either is written.
    EXPECT_TRUE(Sent(17, 53).empty()) << "no start command after a refused play request";
    EXPECT_TRUE(Sent(17, 64).empty());
    EXPECT_FALSE(player.RequestProgress());
    EXPECT_TRUE(events.Of(ImagePlayerEvent::PlaybackStarted).empty());
}

TEST_F(PlaybackWorld, NothingIsSentWithoutBothBoards) {
    const ImageTableEntry entry = Stored();
    // The default-constructed synthesiser stands for a board that was not identified. The
    // controller is replaced further down, so the first player lacks one board and the second
    // lacks both.
    sys.SetSynthesiser(NyxSynthesiser());
    {
        ImagePlayer player(sys, entry, Frequency(1000.0));
        EXPECT_FALSE(player.Play(0));
        EXPECT_FALSE(player.Stop(1));
    }
    sys.SetController(NyxController());
    {
        ImagePlayer player(sys, entry, Frequency(1000.0));
        LogCapture log;
        EXPECT_FALSE(player.Play(0));
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"error Image Playback Start Failed: no "
                                                        "identified controller and synthesiser"});
        EXPECT_FALSE(player.Stop(0));
        EXPECT_FALSE(player.RequestProgress());
    }
    // The log is empty after both blocks, so neither the plays nor the stops sent a message, not
    // even a read.
    EXPECT_EQ(unit.Log().Size(), 0u);
}

TEST_F(PlaybackWorld, ClosedConnectionFailsPlayAndStop) {
    Describe({true, 2, 80, false, 4096});
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    cm.Disconnect();
    // Clearing after the disconnect leaves only what Play and Stop send for the final check on the
    // log size.
    unit.Log().Clear();
    LogCapture log;
    EXPECT_FALSE(player.Play(0));
    // The whole log is compared before the stops add their own lines, so Play must report the
    // closed connection once and nothing else.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "error Image Playback Start Failed: the system is not connected"});
    EXPECT_FALSE(player.Stop(0));
    EXPECT_FALSE(player.Stop(1));
    EXPECT_TRUE(log.Has("info Image Playback Graceful Stop request sent"))
        << "the stop line is logged before sending";
    EXPECT_TRUE(log.Has("info Image Playback Force Stop request sent"));
    EXPECT_EQ(unit.Log().Size(), 0u);
}

struct StopCase {
    const char* name;
    bool fastTransfer;
    int mode;
    std::vector<Written> expected;
    const char* line;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopRequests : public PlaybackWorld, public ::testing::WithParamInterface<StopCase> {};

// Mode 1 alone forces the stop, with value 1 in register 53; other modes, such as 7, write 2. A
// forced stop on FastTransfer adds two messages without payload, to destinations 24 and 22 at
// address 2, after the register write.
const StopCase kStopCases[] = {
    {"GracefulRecordPath", false, 0, {Reg(53, 2)}, "info Image Playback Graceful Stop request sent"},
    {"AnyOtherModeIsGraceful", true, 7, {Reg(53, 2)},
     "info Image Playback Graceful Stop request sent"},
    {"ForcedRecordPath", false, 1, {Reg(53, 1)}, "info Image Playback Force Stop request sent"},
    {"ForcedFastTransfer", true, 1, {Reg(53, 1), {24, 2, 0, 0}, {22, 2, 0, 0}},
     "info Image Playback Force Stop request sent"},
};

TEST_P(StopRequests, SendsTheStopCommands) {
    const auto& c = GetParam();
    Describe({c.fastTransfer, 2, 80, false, 4096});
    // The player is never started, so Stop must send its commands whether or not this player is
    // playing.
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    LogCapture log;
    EXPECT_TRUE(player.Stop(c.mode));
    EXPECT_EQ(AwaitWrites(c.expected.size()), c.expected);
    EXPECT_TRUE(log.Has(c.line));
}

INSTANTIATE_TEST_SUITE_P(Playback, StopRequests, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nyx::Testing
