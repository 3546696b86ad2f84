// The console's test routines called directly on an identified system over the in-process link:
// their console text and outcome on a healthy unit and with faults planted in the unit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/UnitOnLink.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/transfers/CompensationEvent.h"
#include "nyx/transfers/ImageDownload.h"
#include "nyx/transfers/ImagePlayer.h"
#include "nyx/transfers/ToneBufferEvent.h"
#include "routines/BoundedWait.h"
#include "routines/TestCompensationTableDownload.h"
#include "routines/TestData.h"
#include "routines/TestEEPROMLoop.h"
#include "routines/TestImageDownload.h"
#include "routines/TestSequenceDownload.h"
#include "routines/TestToneBufferDownload.h"
#include "supervisors/CompensationTableDownloadSupervisor.h"
#include "supervisors/ImageDownloadSupervisor.h"
#include "supervisors/ImageVerifySupervisor.h"
#include "supervisors/PlaybackSupervisor.h"
#include "supervisors/ToneBufferDownloadSupervisor.h"
#include "unitsim/Eeprom.h"
#include "unitsim/Memory.h"
#include "unitsim/Playback.h"
#include "unitsim/Sequences.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Fault;

// Counts overlapping hits too, since the search resumes one character after the last match: "aa"
// in "aaa" gives 2. An empty part would match at each position and once more at the end, so
// callers pass real text.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// ---- supervisors: the events that end each wait ------------------------------------------------

struct EndingCase {
    // The three functions hide the supervisor's concrete type, so one table can hold cases for
    // classes that share only IEventHandler as a base. text is compared with the complete output,
    // so a stray extra line fails the case.
    const char* name;
    std::function<std::unique_ptr<IEventHandler>(std::ostream&)> make;
    std::function<bool(const IEventHandler&)> busy;
    std::function<bool(const IEventHandler&)> failed;
    int event;
    int param;
    std::string text;  // the whole console output
    bool busyAfter;
    bool failedAfter;
};

// gtest finds this by argument-dependent lookup and prints the case's name in place of a byte dump
// of the struct.
void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

// S cannot be deduced from the arguments, so each use names its supervisor. The same S goes into
// make and into both casts, and that keeps the downcasts valid.
template <typename S>
EndingCase Case(const char* name, int event, int param, std::string text, bool busyAfter,
                bool failedAfter) {
    EndingCase c{name, nullptr, nullptr, nullptr, event, param, std::move(text), busyAfter,
                 failedAfter};
    // The stream is taken by reference, so it has to outlive the supervisor built here.
    c.make = [](std::ostream& out) -> std::unique_ptr<IEventHandler> {
        return std::make_unique<S>(out);
    };
    // The cast is unchecked: busy and failed may only be given a handler that came from this same
    // case's make.
    c.busy = [](const IEventHandler& h) { return static_cast<const S&>(h).IsBusy(); };
    c.failed = [](const IEventHandler& h) { return static_cast<const S&>(h).HasFailed(); };
    return c;
}

// One instance per row; each row builds its own supervisor, so no flags carry over from one event
// to the next.
class SupervisorEndings : public ::testing::TestWithParam<EndingCase> {};

// Sends a single event to a new supervisor and checks text and flags together. The sender is null,
// so what is checked can rest only on the event code and its parameter.
TEST_P(SupervisorEndings, EventGivesTextAndFlags) {
    const EndingCase& c = GetParam();
    std::ostringstream out;
    auto supervisor = c.make(out);
    supervisor->EventAction(nullptr, c.event, c.param);
    EXPECT_EQ(out.str(), c.text);
    EXPECT_EQ(c.busy(*supervisor), c.busyAfter);
    EXPECT_EQ(c.failed(*supervisor), c.failedAfter);
}

// Rows with the same event code differ by supervisor type. The parameter shows up in the text only
// where the message carries a number: 17 gives "message 17", while the 640 of a finished download
// is not printed. ImageEntryAddedIsNoEnd is the one row that stays busy: it prints nothing, so a
// wait on that supervisor goes on.
INSTANTIATE_TEST_SUITE_P(
    Console, SupervisorEndings,
    ::testing::Values(
        Case<ImageDownloadSupervisor>("ImageFinished", ImageDownloadEvent::DownloadFinished, 640,
                                      "Image Download Finished!\n", false, false),
        Case<ImageDownloadSupervisor>("ImageBlockWriteFailed", ImageDownloadEvent::MessageError,
                                      17, "Download error on message 17\n", false, true),
        Case<ImageDownloadSupervisor>(
            "ImageEntryRefused", ImageDownloadEvent::TableAddRefused, 0,
            "Image Download FAILED: the controller refused the image table entry\n", false, true),
        Case<ImageDownloadSupervisor>(
            "ImageTransferShort", ImageDownloadEvent::TransferEmpty, 0,
            "Image Download FAILED: the memory transfer did not complete\n", false, true),
        Case<ImageDownloadSupervisor>("ImageEntryAddedIsNoEnd", ImageDownloadEvent::TableEntryAdded,
                                      3, "", true, false),
        Case<ImageVerifySupervisor>("VerifyFailed", ImageDownloadEvent::VerifyFailed, -5,
                                    "Image Verify FAILED! First error byte: -5\n", false, true),
        Case<ImageVerifySupervisor>("VerifyGood", ImageDownloadEvent::VerifySucceeded, 0,
                                    "Image Verify Successful!\n", false, false),
        Case<CompensationTableDownloadSupervisor>("CompWriteFailed",
                                                  CompensationEvent::DownloadError, 9,
                                                  "Download error on message 9\n", false, true),
        Case<ToneBufferDownloadSupervisor>("ToneWriteFailed", ToneBufferEvent::DownloadError, 4,
                                           "Download error on message 4\n", false, true)),
    [](const auto& info) { return std::string(info.param.name); });

// Expected by the event table below and by the real disconnect in the playback test, so both hold
// the supervisor to the same wording.
const char kPlaybackLost[] =
    "Image Playback FAILED: the connection to the unit was lost before the end was seen\n";

// The playback supervisor has a playing flag in place of busy and failed: each event's line and
// the flag after it, on one supervisor through a whole playback.
TEST(PlaybackSupervisorEvents, EachEventGivesItsLineAndFlag) {
    // text is the output of this step alone, while playingAfter depends on all the steps before
    // it.
    struct Step {
        int event;
        int param;
        const char* text;
        bool playingAfter;
    };
    // The order matters, because one supervisor takes all the steps. Progress leaves the flag as
    // it was, false before the first start and true after it. Near the end, a finish arrives while
    // nothing plays; it cancels exactly one later start, so of the two starts that follow, the
    // first leaves the flag false and the second sets it.
    const Step steps[] = {
        {ImagePlayerEvent::Progress, 3, "Progress: 3\n", false},
        {ImagePlayerEvent::PlaybackStarted, 0, "Image Playback Started\n", true},
        {ImagePlayerEvent::Progress, -5, "Progress: -5\n", true},
        {3, 7, "", true},  // not one of the player's events
        {ImagePlayerEvent::PlaybackFinished, 0, "Image Playback Finished\n", false},
        {ImagePlayerEvent::PlaybackStarted, 0, "Image Playback Started\n", true},
        // An end that was not seen: the connection went first.
        {ImagePlayerEvent::PlaybackFinished, -1, kPlaybackLost, false},
        // The end comes on the player's event thread and may be handled before the start's
        // handler on the caller's thread: that start is over, the next one plays.
        {ImagePlayerEvent::PlaybackFinished, 0, "Image Playback Finished\n", false},
        {ImagePlayerEvent::PlaybackStarted, 0, "Image Playback Started\n", false},
        {ImagePlayerEvent::PlaybackStarted, 0, "Image Playback Started\n", true},
    };
    // Declared before the supervisor that holds on to it, so it is destroyed after it.
    std::ostringstream out;
    PlaybackSupervisor supervisor(out);
    EXPECT_FALSE(supervisor.IsPlaying());
    for (const Step& st : steps) {
        // Adds the event code to a failure message; several steps share a code, so the expected
        // text tells them apart.
        SCOPED_TRACE(st.event);
        // Emptied before each step, so the comparison sees only the line this event wrote.
        out.str("");
        supervisor.EventAction(nullptr, st.event, st.param);
        EXPECT_EQ(out.str(), st.text);
        EXPECT_EQ(supervisor.IsPlaying(), st.playingAfter);
    }
}

// ---- the bounded wait -----------------------------------------------------------------------

class RoutineWait : public UnitOnLink {};

// Covers each way the wait can end. The long 60 s bounds are not meant to be reached: an ending
// that went unnoticed would come back as TimedOut after a minute and fail the comparison.
TEST_F(RoutineWait, EndsOnItsBoundAndOnALostConnection) {
    // The predicate stays true and the link is up, so only the 120 ms bound can end this wait.
    EXPECT_EQ(App::WaitWhileBusy([] { return true; }, &cm, 120ms), App::WaitEnd::TimedOut);
    bool busy = true;
    // std::exchange returns the old value, so the first poll sees true and the second sees false.
    // The wait has to ask again to end, and Ended cannot come from an operation that was idle from
    // the start.
    EXPECT_EQ(App::WaitWhileBusy([&] { return std::exchange(busy, false); }, &cm, 60s),
              App::WaitEnd::Ended);
    cm.Disconnect();
    // The operation still claims to be busy, so the closed connection alone has to end the wait.
    EXPECT_EQ(App::WaitWhileBusy([] { return true; }, &cm, 60s), App::WaitEnd::ConnectionLost);
    // A null connection counts as a lost one; it is neither dereferenced nor waited on.
    EXPECT_EQ(App::WaitWhileBusy([] { return true; }, nullptr, 60s), App::WaitEnd::ConnectionLost);

    // The bound appears in the text only for a time-out. A lost connection gives the same 1500 ms
    // but does not print it.
    std::ostringstream out;
    App::ReportWaitEnd(out, App::WaitEnd::TimedOut, "Image Download", 1500ms);
    App::ReportWaitEnd(out, App::WaitEnd::ConnectionLost, "EEPROM", 1500ms);
    EXPECT_EQ(out.str(),
              "Image Download FAILED: no outcome within 1500 ms\n"
              "EEPROM FAILED: the connection to the unit was lost\n");
}

// With 200 ms to send and 300 ms to receive, one exchange may take 500 ms. Both results fit 500 ms
// times the count plus four: 0 gives 2000 ms and 10 gives 7000 ms, so even an operation with a
// count of zero gets time to end.
TEST_F(RoutineWait, BoundGrowsWithTheOperationAndTheTimeouts) {
    ConnectionTimeouts t;
    t.send = 200ms;
    t.receive = 300ms;
    EXPECT_EQ(App::OperationBound(t, 0), 2000ms);
    EXPECT_EQ(App::OperationBound(t, 10), 7000ms);
    // Holds only while the fixture's link still has its default time-outs, so UseShortTimeouts
    // must not run before it in this test.
    EXPECT_EQ(App::TimeoutsOf(&cm).receive, std::chrono::milliseconds(LinkTimeouts{}.receiveMs));
}

// ---- routines -------------------------------------------------------------------------------

class Routines : public UnitOnLink {
  protected:
    // Sets the controller's identity before Initialise, so that the new system is identified as
    // that controller. A second call replaces the system and destroys the earlier one, which
    // leaves references from earlier calls dangling. The check is an EXPECT because a fatal gtest
    // assertion cannot be used in a function that returns a value.
    NyxSystem& Identify(uint16_t controller = Sim::Magic::NyxC) {
        unit.SetMagic(Sim::Board::Controller, controller);
        system = std::make_unique<NyxSystem>(&cm, "link");
        EXPECT_TRUE(system->Initialise());
        return *system;
    }
    // Owned by the fixture so that the reference from Identify lasts through the test. As a member
    // of the derived class it is destroyed before the base part with the connection it was given.
    std::unique_ptr<NyxSystem> system;
    // Collects everything the routines print; it is not emptied between calls, so a test that runs
    // several routines clears it itself.
    std::ostringstream out;
};

// The two controllers take different roads, records for NyxC and a memory transfer for NyxP, yet
// the console text must be the same on both.
TEST_F(Routines, ImageDownloadsAndVerifiesOnBothPaths) {
    for (uint16_t controller : {Sim::Magic::NyxC, Sim::Magic::NyxP}) {
        SCOPED_TRACE(controller);
        out.str("");
        NyxSystem& s = Identify(controller);
        const Image image = App::MakeTestImage(40);
        EXPECT_TRUE(App::TestImageDownload(s, image, out)) << out.str();
        EXPECT_EQ(out.str(), "Image Download Finished!\nImage Verify Successful!\n");
    }
}

// The image has 40 points and only the block at record 36 is spoiled, so exactly one address is
// expected. On this road the number after "First error byte:" is the count of failing blocks, here
// 1.
TEST_F(Routines, ImageVerifyDifferencesAreBlockAddressesOnTheRecordPath) {
    NyxSystem& s = Identify(Sim::Magic::NyxC);
    // The write of the block at record 36 is answered as usual; its read comes back short.
    unit.Inject(Fault().At(18, 36));
    // Each of these faults serves one matching request, in the order planted. Without the plain
    // one before it, the truncation would hit the write's answer and the download would fail
    // before any verify.
    unit.Inject(Fault::Truncated(2).At(18, 36));
    const Image image = App::MakeTestImage(40);
    EXPECT_FALSE(App::TestImageDownload(s, image, out));
    // The routine's own texts, followed by the number of failing blocks and each one's address.
    EXPECT_EQ(out.str(),
              "Image Download Finished!\n"
              "Image Verify FAILED! First error byte: 1\n"
              "Failure around image point: 36\n");
}

// A read-back through memory names the first byte that differs and records no addresses, so
// no "Failure around image point: " line follows it.
TEST_F(Routines, ImageVerifyDifferenceOnTheMemoryPathNamesItsFirstByte) {
    // NyxP is what selects the memory road; with NyxC the same image would be checked record by
    // record.
    NyxSystem& s = Identify(Sim::Magic::NyxP);
    // The image lands, and one byte of it changes before it is read back.
    Sim::OnTransferEnd(unit, [](Sim::UnitState& st, const Sim::TransferEnd& e) {
        // The hook runs after transfers in both directions. Skipping uploads leaves the change to
        // the moment between the download and its read-back.
        if (e.upload) return;
        Sim::Bytes b = st.memory.Read(e.address + 17, 1);
        // Flipping all eight bits makes the byte differ whatever the image held there, so the test
        // does not depend on the image's contents. Offset 17 from the transfer's start comes back
        // as "First error byte: 17".
        b[0] = static_cast<uint8_t>(b[0] ^ 0xFF);
        st.memory.Write(e.address + 17, b);
    });
    const Image image = App::MakeTestImage(40);
    EXPECT_FALSE(App::TestImageDownload(s, image, out));
    EXPECT_EQ(out.str(),
              "Image Download Finished!\n"
              "Image Verify FAILED! First error byte: 17\n");
}

// A failed write must end the routine by itself: it returns false and never goes on to the verify.
TEST_F(Routines, ImageDownloadToASilentUnitEndsWithItsFirstFailedWrite) {
    NyxSystem& s = Identify(Sim::Magic::NyxC);
    // Always keeps the fault in place for each request with function code 18, so a later write
    // cannot succeed and hide the first failure.
    unit.Inject(Fault::NoReply().On(18).Always());
    const Image image = App::MakeTestImage(40);
    EXPECT_FALSE(App::TestImageDownload(s, image, out));
    // rfind with position 0 is a starts-with test. The message number is left open because it
    // depends on how the download numbers its writes.
    EXPECT_EQ(out.str().rfind("Download error on message ", 0), 0u) << out.str();
    EXPECT_EQ(out.str().find("Verify"), std::string::npos) << out.str();
}

// Uses the overload without a channel. The table is built from the identified system, so Identify
// has to come first.
TEST_F(Routines, CompensationTableGlobalAndPerChannel) {
    NyxSystem& s = Identify();
    const CompensationTable table = App::MakeTestCompensationTable(s);
    EXPECT_TRUE(App::TestCompensationTableDownload(s, table, out)) << out.str();
    EXPECT_EQ(out.str(), "Comp Table Download Finished!\nComp Table Verify Successful!\n");
}

// Runs the one-channel overload twice, on the default synthesiser and then on one identified as
// Nyx1. The second must be turned down at the start, with no download or verify line.
TEST_F(Routines, CompensationTableForOneChannelNeedsTheSynthesisersSupport) {
    NyxSystem& s = Identify();
    const CompensationTable table = App::MakeTestCompensationTable(s);
    EXPECT_TRUE(App::TestCompensationTableDownload(s, RFChannel(2), table, out)) << out.str();
    EXPECT_EQ(out.str(), "Comp Table Download Finished!\nComp Table Verify Successful!\n");

    out.str("");
    unit.SetMagic(Sim::Board::Synthesiser, Sim::Magic::Nyx1);
    // The new synthesiser identity takes effect only through a fresh identification. This call
    // also destroys the system behind s, so only the new reference may be used from here on.
    NyxSystem& without = Identify();
    EXPECT_FALSE(App::TestCompensationTableDownload(without, RFChannel(2), table, out));
    EXPECT_EQ(out.str(), "Error starting download\n");
}

// The download itself succeeds, so a false result here can only come from the verify.
TEST_F(Routines, CompensationVerifyFailureIsReportedAsAFailure) {
    NyxSystem& s = Identify();
    // A fault with no effect, used up by the write at point 64, so that the truncation planted
    // next meets the read of the same point. That is why the download still reports success and
    // the failure names point 64.
    unit.Inject(Fault().At(6, 64));
    unit.Inject(Fault::Truncated(8).At(6, 64));
    const CompensationTable table = App::MakeTestCompensationTable(s);
    EXPECT_FALSE(App::TestCompensationTableDownload(s, table, out));
    EXPECT_EQ(out.str(),
              "Comp Table Download Finished!\n"
              "Comp Table Verify FAILED!\n"
              "CT Unprogrammed\n"
              "Failure around compensation table point: 64\n");
}

// One unanswered write is enough: the fault is not marked Always, so the other writes are
// answered, and the routine still has to fail and skip the verify.
TEST_F(Routines, CompensationWriteErrorEndsTheRoutine) {
    NyxSystem& s = Identify();
    unit.Inject(Fault::NoReply().At(6, 128));
    const CompensationTable table = App::MakeTestCompensationTable(s);
    EXPECT_FALSE(App::TestCompensationTableDownload(s, table, out));
    EXPECT_EQ(out.str().rfind("Download error on message ", 0), 0u) << out.str();
    EXPECT_EQ(out.str().find("Verify"), std::string::npos) << out.str();
}

// The healthy run comes first, under the normal time-outs; the failing runs then check that an
// error line is followed by the FAILED line and never by a success line.
TEST_F(Routines, ToneBufferHealthyAndWithFailedRequests) {
    NyxSystem& s = Identify();
    ToneBuffer buffer = App::MakeTestToneBuffer();
    EXPECT_TRUE(App::TestToneBufferDownload(s, buffer, out));
    EXPECT_EQ(out.str(), "Tone Buffer Download Finished!\n");

    // An unanswered request, and a unit that flags every write it gets: neither passes.
    UseShortTimeouts();
    for (Fault f : {Fault::NoReply().At(7, 25), Fault::ErrorFlag().On(7).Always()}) {
        out.str("");
        // Removes what the previous round planted, so each round fails for its own fault only.
        unit.ClearFaults();
        unit.Inject(f);
        EXPECT_FALSE(App::TestToneBufferDownload(s, buffer, out));
        EXPECT_EQ(out.str().rfind("Download error on message ", 0), 0u) << out.str();
        // The leading newline in the search makes sure that the summary starts on a line of its
        // own, after the numbered error.
        EXPECT_NE(out.str().find("\nTone Buffer Download FAILED. \n"), std::string::npos)
            << out.str();
        EXPECT_EQ(out.str().find("Finished"), std::string::npos) << out.str();
    }
    // The last fault is marked Always and would go on flagging each request with function code 7.
    unit.ClearFaults();
}

// Asks for the buffer road with true, but with the interrupt path off the routine has to fall
// back. The fallback counts as success, so the text is the only sign of it, and the model confirms
// that the sequence really was stored.
TEST_F(Routines, FastSequenceOnAUnitWithoutTheBufferRoadEndsAtOnce) {
    Sim::SequenceModel model(unit);
    unit.SetInterruptPath(false);
    NyxSystem& s = Identify(Sim::Magic::NyxP);
    const Image image = App::MakeTestImage(4);
    const ImageSequence sequence = App::MakeTestSequence(image);
    // No event ends the entry road: the routine must not wait for one, and says it took it.
    EXPECT_TRUE(App::TestSequenceDownload(s, sequence, true, out));
    EXPECT_EQ(out.str(),
              "Sequence Download took the entry-by-entry road (the controller cannot take a "
              "sequence buffer now)\n");
    EXPECT_TRUE(model.Stored(sequence.GetUUID()));
}

// Passing false picks the entry road directly, so the interrupt path plays no part. Two lines are
// expected: one from the failure event and one from the routine when the call returns false.
TEST_F(Routines, RefusedSequenceCommitFails) {
    Sim::SequenceModel model(unit);
    model.RefuseCommits(true);
    NyxSystem& s = Identify(Sim::Magic::NyxP);
    const Image image = App::MakeTestImage(4);
    const ImageSequence sequence = App::MakeTestSequence(image);
    // The entry road's refusal comes as the download call's false, after its event.
    EXPECT_FALSE(App::TestSequenceDownload(s, sequence, false, out));
    EXPECT_EQ(out.str(), "Download failed: 0\nError starting download\n");
}

// ---- playback supervisor --------------------------------------------------------------------

// An image downloaded by its routine and played on a unit that plays it: the supervisor follows
// the player's events, and a routine's wait on its playing flag ends at the end of playback, or
// when the connection goes before it.
class PlaybackSupervision : public Routines {
  protected:
    // The start command reaches the unit after Play has returned.
    bool WaitUntilPlaying() const {
        // Polls the unit's own state, not the supervisor's flag, which is already set when Play
        // returns. A false after 10 s lets the caller stop the test with an assertion where it
        // would otherwise hang.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!playback.Playing()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Built on the unit from the base part, which exists before this member and outlives it.
    Sim::PlaybackModel playback{unit};
};

// Plays the same image twice, once to its end and once into a disconnect. The unit runs on
// simulated time, so playback moves on only as far as the test advances it.
TEST_F(PlaybackSupervision, FollowsAPlaybackToItsEndOrItsLostConnection) {
    NyxSystem& s = Identify(Sim::Magic::NyxC);
    const Image image = App::MakeTestImage(40);
    ASSERT_TRUE(App::TestImageDownload(s, image, out)) << out.str();
    out.str("");

    PlaybackSupervisor supervisor(out);
    EventRecorder seen;  // subscribed after the supervisor: it hears an event once it has
    ImagePlayer player(s, image);
    // These are the codes of the player's three events. The supervisor goes first for each one, so
    // once the recorder has counted an event the supervisor's line for it is already in out.
    for (int e : {0, 1, 2}) player.Subscribe(e, &supervisor);
    for (int e : {0, 1, 2}) player.Subscribe(e, &seen);
    ASSERT_TRUE(player.Play(0));
    // Checked without waiting: the start event is handled on this thread before Play returns.
    EXPECT_TRUE(supervisor.IsPlaying());
    ASSERT_TRUE(WaitUntilPlaying());
    // Twenty point periods of simulated time make the expected report exactly "Progress: 20".
    // Moving the clock before the unit plays would lose that count.
    unit.Advance(playback.PointPeriod() * 20);
    ASSERT_TRUE(player.RequestProgress());
    ASSERT_TRUE(seen.WaitForCount(ImagePlayerEvent::Progress, 1, 10s));
    // Jumps over exactly the time left, so the end comes without a real wait for the playback's
    // length.
    unit.Advance(*playback.EndsAt() - unit.Now());
    EXPECT_EQ(App::WaitWhileBusy([&] { return supervisor.IsPlaying(); }, &cm, 10s),
              App::WaitEnd::Ended);
    // The flag can drop before the supervisor has written its line. Waiting for the recorder
    // ensures that the handler is done before out is read.
    ASSERT_TRUE(seen.WaitForCount(ImagePlayerEvent::PlaybackFinished, 1, 10s));
    EXPECT_EQ(out.str(), "Image Playback Started\nProgress: 20\nImage Playback Finished\n");

    out.str("");
    ASSERT_TRUE(player.Play(0));
    ASSERT_TRUE(WaitUntilPlaying());
    // Comes only after the unit is known to play, so the connection is cut during playback and not
    // before the start command arrives.
    cm.Disconnect();
    // The recorder keeps its count over both playbacks, so the second end is number 2. Waiting for
    // 1 would return at once.
    ASSERT_TRUE(seen.WaitForCount(ImagePlayerEvent::PlaybackFinished, 2, 10s));
    EXPECT_FALSE(supervisor.IsPlaying());
    EXPECT_EQ(out.str(), std::string("Image Playback Started\n") + kPlaybackLost);
    EXPECT_EQ(seen.Of(ImagePlayerEvent::PlaybackFinished).back().param, -1);
    // Both handlers are locals, taken off the player while all three still exist.
    for (int e : {0, 1, 2}) player.Unsubscribe(e, &seen);
    for (int e : {0, 1, 2}) player.Unsubscribe(e, &supervisor);
}

// ---- EEPROM loop ----------------------------------------------------------------------------

class EepromLoop : public Routines {
  protected:
    // The base set-up has to run first, since the lines after it write to the unit.
    void SetUp() override {
        Routines::SetUp();
        // A stored file and a pattern in the free space after it, which the loop must put back.
        Sim::WriteFileTable(unit, {{2, 1024, 3000, false, "TONES"}});
        // The table entry starts at 1024 and is 3000 long, so it ends at 4024. The contents are
        // 2998 bytes because they begin two bytes in, at 1026, where the check reads them back.
        fileBytes.assign(2998, 0);
        for (std::size_t i = 0; i < fileBytes.size(); ++i) fileBytes[i] = uint8_t(i * 7);
        Sim::WriteFile(unit, 1024, fileBytes);
        // The 20000 bytes run from 4024 to 24024, past 20408, the highest end the healthy test
        // accepts for a round, so any scratch area it allows lies wholly inside the pattern.
        for (std::size_t i = 0; i < 20000; ++i) pattern.push_back(uint8_t(i * 13 + 1));
        Sim::EepromWrite(unit, 0, 4024, pattern);
        // Kept as read from the unit, so that the later comparison needs no knowledge of the
        // table's layout.
        table = Sim::EepromRead(unit, 0, 512, 512);
    }

    // Every EEPROM write the loop made lies in the free space behind the file.
    void ExpectWritesOnlyBehindTheFile() {
        // Checks where each logged write starts, then compares the memory itself. The addresses
        // catch a write into the file even if it was undone later, and the contents catch one that
        // runs too far or was not put back.
        for (const auto& r : unit.Log().Snapshot()) {
            if (r.fc != Sim::Eeprom::FunctionCodes[0] || r.read) continue;
            EXPECT_GE(Sim::EepromAddress(r), 4024u);
        }
        EXPECT_EQ(Sim::EepromRead(unit, 0, 512, 512), table);
        EXPECT_EQ(Sim::EepromRead(unit, 0, 1024 + 2, fileBytes.size()), fileBytes);
        EXPECT_EQ(Sim::EepromRead(unit, 0, 4024, pattern.size()), pattern);
    }

    Sim::Bytes fileBytes, pattern, table;
};

// Each round prints three lines, for address, length and result, so the text has 99 lines in all.
TEST_F(EepromLoop, HealthyUnitPassesThirtyThreeRoundsAndKeepsItsFiles) {
    NyxSystem& s = Identify();
    EXPECT_TRUE(App::TestEEPROMLoop(s, out));
    const std::string text = out.str();
    EXPECT_EQ(Count(text, "Randomly chosen address: "), 33u) << text;
    EXPECT_EQ(Count(text, "Randomly chosen length: "), 33u);
    EXPECT_EQ(Count(text, "Looping data through EEPROM: PASS\n"), 33u) << text;
    std::istringstream lines(text);
    std::string line;
    for (int group = 0; group < 33; ++group) {
        ASSERT_TRUE(std::getline(lines, line));
        // Takes the number after the first ": " on the line; the same parsing serves the address
        // and the length.
        const unsigned long address = std::stoul(line.substr(line.find(": ") + 2));
        ASSERT_TRUE(std::getline(lines, line));
        const unsigned long length = std::stoul(line.substr(line.find(": ") + 2));
        EXPECT_GE(address, 4024u);
        // The address and length are random, so only their limits can be checked: a round has to
        // lie within the 16384 bytes behind the file, from 4024 to 20408.
        EXPECT_LE(address + length, 4024u + 16384u);
        ASSERT_TRUE(std::getline(lines, line));
    }
    // Nothing may follow the last group, so an extra message after passing rounds fails here.
    EXPECT_FALSE(std::getline(lines, line)) << line;
    ExpectWritesOnlyBehindTheFile();
}

// Both cases must be refused on what identification already learned, before any request goes out.
TEST_F(EepromLoop, RefusesWithoutATableOrWithoutRoomAndSendsNothing) {
    struct Case {
        const char* name;
        std::function<void(Sim::Unit&)> plant;
        std::string text;
    } const cases[] = {
        {"unreadable table",
         [](Sim::Unit& u) { Sim::EepromWrite(u, 0, 512, Sim::Bytes(512, 0xFF)); },
         "EEPROM loop test not run: the synthesiser's file table could not be read\n"},
        {"files everywhere",
         [](Sim::Unit& u) {
             // BIG runs from 1024 to 0x1FF00 and TAIL from 0x1FF08 to 0x20000. Only the 8 bytes
             // between them are free behind the table, which is too little for a scratch area.
             Sim::WriteFileTable(u, {{2, 1024, 0x1FF00 - 1024, false, "BIG"},
                                     {2, 0x1FF00 + 8, 0x100 - 8, false, "TAIL"}});
         },
         "EEPROM loop test not run: the synthesiser's file table shows no free scratch area\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.str("");
        // Has to come before Identify: the loop sends nothing in these cases, so it can know the
        // file table only from the identification.
        c.plant(unit);
        NyxSystem& s = Identify();
        // Taken after Identify, whose own requests would otherwise be counted against the loop.
        const std::size_t before = unit.Log().Snapshot().size();
        EXPECT_FALSE(App::TestEEPROMLoop(s, out));
        EXPECT_EQ(out.str(), c.text);
        EXPECT_EQ(unit.Log().Snapshot().size(), before);
    }
}

TEST_F(EepromLoop, DifferingReadBackWritesBothFilesAndFails) {
    // Identified before the handler is installed, so the file table is read undamaged and the loop
    // gets as far as its first comparison.
    NyxSystem& s = Identify();
    // The unit flips the lowest bit of every byte it reads back, from the first round on.
    std::map<uint32_t, uint8_t> memory;
    // The handler may run on another thread than the test. It keeps a share of the mutex but only
    // a reference to the map.
    auto m = std::make_shared<std::mutex>();
    unit.SetHandler(Sim::Eeprom::FunctionCodes[0], [&memory, m](Sim::UnitState&, const Sim::Request& r) {
        std::lock_guard<std::mutex> lk(*m);
        const uint32_t at = Sim::EepromAddress(r);
        // Writes are stored as they arrive and only reads are changed, so 0x40 comes back as 0x41.
        // An address never written reads as 1.
        if (!r.read) {
            for (std::size_t i = 0; i < r.payload.size(); ++i) memory[at + i] = r.payload[i];
            return Sim::Answer::Ack();
        }
        Sim::Bytes bytes(r.len);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            auto it = memory.find(at + i);
            bytes[i] = static_cast<uint8_t>((it == memory.end() ? 0 : it->second) ^ 0x01);
        }
        return Sim::Answer::Ack(bytes);
    });
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char dir[] = "/tmp/nyx-eeprom-loop-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const auto previous = std::filesystem::current_path();
    // The loop writes its two files into the working directory, which belongs to the whole
    // process. The old one is restored right after the call, before any assertion could leave the
    // test early.
    std::filesystem::current_path(dir);
    const bool passed = App::TestEEPROMLoop(s, out);
    std::filesystem::current_path(previous);
    // The handler refers to the local map, so it must be gone before this function returns.
    unit.SetHandler(Sim::Eeprom::FunctionCodes[0], nullptr);

    EXPECT_FALSE(passed);
    const std::string text = out.str();
    // A failed round has to be the last one: a single result line, not 33.
    EXPECT_EQ(Count(text, "Looping data through EEPROM: "), 1u) << text;
    EXPECT_NE(text.find("Looping data through EEPROM: FAILED\n"), std::string::npos) << text;
    // A file that cannot be opened gives an empty string, which then fails the length comparison
    // below.
    auto slurp = [&](const char* name) {
        std::ifstream f(std::filesystem::path(dir) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string written = slurp("report.dat"), read = slurp("response.dat");
    // 24 is the length of the searched label, so the conversion starts at the first digit.
    const std::size_t length =
        std::stoul(text.substr(text.find("Randomly chosen length: ") + 24));
    EXPECT_EQ(written.size(), length);
    ASSERT_EQ(read.size(), written.size());
    // An XOR of exactly 1 at each position shows that report.dat and response.dat hold the two
    // sides of the same round, in full and in order.
    for (std::size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i] ^ written[i], 1) << i;
    std::filesystem::remove_all(dir);
}

// The silence starts after identification, so the file table is known and a scratch area is found.
// The loop then stops at its first step, reading what that area holds; without those bytes it
// could not put them back.
TEST_F(EepromLoop, SilentUnitEndsTheLoopWithTheFailure) {
    UseShortTimeouts();
    NyxSystem& s = Identify();
    unit.Inject(Fault::NoReply().On(Sim::Eeprom::FunctionCodes[0]).Always());
    EXPECT_FALSE(App::TestEEPROMLoop(s, out));
    EXPECT_NE(out.str().find("EEPROM loop test not run: the scratch area could not be read\n"
                             "EEPROM FAILED: the unit did not take or give every chunk\n"),
              std::string::npos)
        << out.str();
}

}  // namespace
}  // namespace Nyx::Testing
