// EEPROM access against the simulated unit: how transfers are cut into requests, the page
// pause, the end events, failed chunks, outcomes that beat the sender's bookkeeping, and the
// ways an operation must end even when the connection does not cooperate.

#include "nyx/device/EEPROM.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "FileSystemWorld.h"
#include "identification/IdentificationWorld.h"
#include "device/EepromChunks.h"
#include "device/EepromSession.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Bytes;
using Sim::Fault;

struct Piece {
    uint32_t address;
    uint32_t length;
    bool endsPage;
};

TEST(EepromChunks, CutAtSixtyFourBytesAndPageEnds) {
    struct Case {
        uint32_t address;
        uint32_t length;
        std::vector<Piece> pieces;
    } cases[] = {
        {1000, 200, {{1000, 24, true}, {1024, 64, false}, {1088, 64, false}, {1152, 48, false}}},
        {0x1FFF0, 32, {{0x1FFF0, 16, true}, {0x20000, 16, false}}},
        {960, 64, {{960, 64, true}}},  // ends exactly at the page: still counts as cut
        {5, 3, {{5, 3, false}}},
        {7, 0, {}},
        {0xFFFFC0, 64, {{0xFFFFC0, 64, true}}},  // the last bytes of the address space
    };
    for (const Case& c : cases) {
        const auto plan = PlanEepromChunks(c.address, c.length);
        ASSERT_TRUE(plan) << c.address;
        ASSERT_EQ(plan->size(), c.pieces.size()) << c.address;
        uint32_t offset = 0;
        for (std::size_t i = 0; i < plan->size(); ++i) {
            EXPECT_EQ((*plan)[i].address, c.pieces[i].address) << c.address << " #" << i;
            EXPECT_EQ((*plan)[i].length, c.pieces[i].length) << c.address << " #" << i;
            EXPECT_EQ((*plan)[i].endsPage, c.pieces[i].endsPage) << c.address << " #" << i;
            EXPECT_EQ((*plan)[i].offset, offset);
            offset += (*plan)[i].length;
        }
    }
    const auto whole = PlanEepromChunks(0, 1024);
    ASSERT_EQ(whole->size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ((*whole)[i].endsPage, i == 15);
    // Beyond 24 bits the CONTEXT byte would wrap onto address 0.
    EXPECT_FALSE(PlanEepromChunks(0xFFFFF0, 32));
    EXPECT_FALSE(PlanEepromChunks(0xFFFFFFFFu, 2));
}

TEST(EepromData, TypedValuesAreLittleEndian) {
    NyxSystem nowhere;
    EEPROM e(nowhere);
    auto bytes = [&] {
        std::vector<uint8_t> b;
        e.GetData(b);
        return b;
    };
    e.SetData<unsigned short>(0x1234);
    EXPECT_EQ(bytes(), (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_EQ(e.GetData<int>(), 0);  // shorter than the type
    EXPECT_EQ(e.GetData<short>(), 0x1234);

    e.SetData(std::string("AB"));
    EXPECT_EQ(bytes(), (std::vector<uint8_t>{0x41, 0x42, 0x00}));
    e.SetData(std::vector<unsigned char>{0x41, 0x42, 0x00, 0x43});
    EXPECT_EQ(e.GetData<std::string>(), std::string("AB\0", 3));
    e.SetData(std::vector<unsigned char>{0x41, 0x42});
    EXPECT_EQ(e.GetData<std::string>(), "AB");

    e.SetData(std::vector<unsigned short>{1, 0x0302});
    EXPECT_EQ(bytes(), (std::vector<uint8_t>{1, 0, 2, 3}));
    e.SetData(std::vector<unsigned char>{1, 0, 2});
    EXPECT_EQ(e.GetData<std::vector<unsigned short>>(), (std::vector<unsigned short>{1}));
    e.SetData(-2.5);
    EXPECT_EQ(bytes().size(), 8u);
    EXPECT_EQ(e.GetData<double>(), -2.5);
    e.SetData(std::vector<float>{});
    EXPECT_TRUE(e.GetData<std::vector<int>>().empty());
    EXPECT_EQ(e.GetData<unsigned char>(), 0);
}

TEST(EepromData, SupervisorFollowsTheEndEvents) {
    EEPROMSupervisor s;
    EXPECT_TRUE(s.IsBusy());
    EXPECT_FALSE(s.HasFailed());
    s.EventAction(nullptr, EEPROMEvent::Error, 7);
    EXPECT_FALSE(s.IsBusy());
    EXPECT_TRUE(s.HasFailed());
    s.Reset();
    EXPECT_TRUE(s.IsBusy());
    EXPECT_FALSE(s.HasFailed());
    s.EventAction(nullptr, 3, 7);  // not one of the EEPROM's events
    EXPECT_TRUE(s.IsBusy());
    s.EventAction(nullptr, EEPROMEvent::WriteDone, 7);
    EXPECT_FALSE(s.IsBusy());
    EXPECT_FALSE(s.HasFailed());
}

// An EEPROM of the world's system with a recorder of its end events.
class EepromOnUnit : public FileSystemWorld {
  protected:
    void SetUp() override {
        FileSystemWorld::SetUp();
        for (int ev : {1, 0, 2}) eeprom.Subscribe(ev, &ends);
        unit.Log().Clear();
    }
    void TearDown() override {
        for (int ev : {1, 0, 2}) eeprom.Unsubscribe(ev, &ends);
        FileSystemWorld::TearDown();
    }
    bool Ended(std::chrono::milliseconds within = EventRecorder::kEventWait) {
        return ends.WaitFor([](const std::vector<RecordedEvent>& ev) { return !ev.empty(); },
                            within);
    }
    std::vector<uint8_t> Data() const {
        std::vector<uint8_t> b;
        eeprom.GetData(b);
        return b;
    }

    EEPROM eeprom{sys};
    EventRecorder ends;
};

// A session starting over forgets the operation it abandoned before it resets its supervisor,
// so that the old operation's late end cannot stand for the new one's.
TEST_F(EepromOnUnit, SessionStartsOverWithoutTheAbandonedOperation) {
    const Bytes first = Pattern(200, 3);
    const Bytes second = Pattern(100, 9);
    Sim::EepromWrite(unit, 0, 1000, first);
    Sim::EepromWrite(unit, 0, 4096, second);
    // The new read's requests queue behind the late reply; the fixture's receive time-out, well
    // above the delay, keeps a loaded machine from timing them out.
    cm.Disconnect();
    Connect();
    EepromSession session(sys, std::chrono::microseconds(500));
    unit.Inject(Fault::Late(200ms).On(2));
    ASSERT_GT(session.Eeprom().Read(0, 1000, 200), 0);  // abandoned: nobody awaits it

    const auto got = session.Read(4096, 100);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, second);
    const auto again = session.Read(1000, 200);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, first);
}

TEST_F(EepromOnUnit, ReadIsCutIntoChunksOnEachTarget) {
    struct Case {
        int target;
        int fc;
    } cases[] = {{0, 2}, {1, 9}, {2, 13}};
    for (const Case& c : cases) {
        const Bytes stored = Pattern(200, static_cast<uint8_t>(c.target));
        Sim::EepromWrite(unit, c.target, 1000, stored);
        unit.Log().Clear();
        ends.Clear();

        const int last = eeprom.Read(c.target, 1000, 200);
        ASSERT_TRUE(Ended()) << c.target;
        const auto reqs = Sent(c.fc);
        ASSERT_EQ(reqs.size(), 4u) << c.target;
        const std::pair<uint16_t, uint16_t> expected[] = {
            {1000, 24}, {1024, 64}, {1088, 64}, {1152, 48}};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_TRUE(reqs[i].read);
            EXPECT_EQ(reqs[i].context, 0);
            EXPECT_EQ(reqs[i].addr, expected[i].first);
            EXPECT_EQ(reqs[i].len, expected[i].second);
        }
        EXPECT_EQ(ends.Events(),
                  (std::vector<RecordedEvent>{{EEPROMEvent::ReadDone, last, 0, {}, 1}}));
        EXPECT_EQ(Data(), stored) << c.target;
    }
}

TEST_F(EepromOnUnit, PageWriteWaitsBeforeTheChunkThatEndsThePage) {
    const Bytes bytes = Pattern(1024);
    eeprom.SetData(bytes);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(eeprom.Write(0, 0));
    ASSERT_TRUE(Ended());
    const auto reqs = Sent(2);
    ASSERT_EQ(reqs.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_FALSE(reqs[i].read);
        EXPECT_EQ(reqs[i].addr, 64 * i);
        EXPECT_EQ(reqs[i].payload.size(), 64u);
    }
    // The first fifteen are queued at once; only the last waits for the page to finish.
    EXPECT_GE(reqs[15].time - start, 50ms);
    EXPECT_EQ(ends.Of(EEPROMEvent::WriteDone).size(), 1u);
    EXPECT_EQ(Sim::EepromRead(unit, 0, 0, 1024), bytes);
}

TEST_F(EepromOnUnit, WriteAcrossTheBankBoundarySetsContext) {
    const Bytes bytes = Pattern(32, 9);
    eeprom.SetData(bytes);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(eeprom.Write(0, 0x1FFF0));
    ASSERT_TRUE(Ended());
    const auto reqs = Sent(2);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_GE(reqs[0].time - start, 50ms);
    EXPECT_EQ(reqs[0].context, 1);
    EXPECT_EQ(reqs[0].addr, 0xFFF0);
    EXPECT_EQ(reqs[0].payload, Bytes(bytes.begin(), bytes.begin() + 16));
    EXPECT_EQ(reqs[1].context, 2);
    EXPECT_EQ(reqs[1].addr, 0x0000);
    EXPECT_EQ(reqs[1].payload, Bytes(bytes.begin() + 16, bytes.end()));
    EXPECT_EQ(Sim::EepromRead(unit, 0, 0x1FFF0, 32), bytes);
}

TEST_F(EepromOnUnit, RefusedCallsSendNothing) {
    LogCapture refusals;
    EXPECT_EQ(eeprom.Read(3, 0, 10), -1);
    EXPECT_EQ(eeprom.Read(-1, 0, 10), -1);
    eeprom.SetData(Pattern(10));
    EXPECT_FALSE(eeprom.Write(3, 0));
    EXPECT_EQ(eeprom.Read(0, 0xFFFFF0, 32), -1);
    eeprom.SetData(Pattern(10));  // a refused read clears the buffer
    EXPECT_FALSE(eeprom.Write(0, 0xFFFFF8));

    sys.SetSynthesiser(NyxSynthesiser());  // no board identified
    EXPECT_EQ(eeprom.Read(0, 0, 10), 0);
    EXPECT_FALSE(eeprom.Write(0, 0));
    // Each says why in one line.
    std::vector<std::string> said;
    for (const std::string& line : refusals.Lines())
        if (line.find("EEPROM: ") != std::string::npos) said.push_back(line);
    EXPECT_EQ(said, (std::vector<std::string>{
                        "error EEPROM: read not started, the target is not 0, 1 or 2",
                        "error EEPROM: read not started, the target is not 0, 1 or 2",
                        "error EEPROM: write not started, the target is not 0, 1 or 2",
                        "error EEPROM: read not started, the range goes beyond 24 bits",
                        "error EEPROM: write not started, the range goes beyond 24 bits",
                        "error EEPROM: read not started, no identified synthesiser",
                        "error EEPROM: write not started, no identified synthesiser"}));

    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(unit.Log().Size(), 0u);
    EXPECT_TRUE(ends.Events().empty());

    // On a closed connection each call says why in one line, and still nothing follows.
    Identify();
    cm.Disconnect();
    {
        LogCapture log;
        EXPECT_EQ(eeprom.Read(0, 0, 10), -1);
        EXPECT_FALSE(eeprom.Write(0, 0));
        EXPECT_EQ(log.Lines(),
                  (std::vector<std::string>{
                      "error EEPROM: read not started, the system is not connected",
                      "error EEPROM: write not started, the system is not connected"}));
    }
    for (int fc : {2, 9, 13}) EXPECT_TRUE(Sent(fc).empty()) << fc;
    EXPECT_TRUE(ends.Events().empty());
}

// The end of an operation the unit's answers decided comes off the connection's threads: its
// handler may make a blocking exchange and start the next operation at once.
TEST_F(EepromOnUnit, EndHandlerMayExchangeAndStartTheNext) {
    struct Next : IEventHandler {
        using IEventHandler::EventAction;
        void EventAction(void*, const int event, const int) override {
            if (event != EEPROMEvent::ReadDone || started.exchange(true)) return;
            answered = IsGoodReply(connection->SendMsgBlocking(HostReport(7, 0x80, 0)));
            nextId = eeprom->Read(0, 64, 64);
        }
        IConnectionManager* connection = nullptr;
        EEPROM* eeprom = nullptr;
        std::atomic<bool> started{false};
        std::atomic<bool> answered{false};
        std::atomic<int> nextId{0};
    } next;
    next.connection = &cm;
    next.eeprom = &eeprom;
    const Bytes stored = Pattern(128, 5);
    Sim::EepromWrite(unit, 0, 0, stored);
    eeprom.Subscribe(EEPROMEvent::ReadDone, &next);
    ASSERT_GT(eeprom.Read(0, 0, 64), 0);
    ASSERT_TRUE(ends.WaitForCount(EEPROMEvent::ReadDone, 2, 10000ms));
    eeprom.Unsubscribe(EEPROMEvent::ReadDone, &next);
    EXPECT_TRUE(next.answered);
    EXPECT_GT(next.nextId, 0);
    EXPECT_EQ(ends.Of(EEPROMEvent::ReadDone).back().param, next.nextId);
    EXPECT_EQ(Data(), Bytes(stored.begin() + 64, stored.end()));
}

TEST_F(EepromOnUnit, NothingToTransferEndsAtOnce) {
    EXPECT_EQ(eeprom.Read(0, 100, 0), 0);
    eeprom.SetData(std::vector<unsigned char>{});
    EXPECT_TRUE(eeprom.Write(0, 100));
    EXPECT_EQ(ends.Events(), (std::vector<RecordedEvent>{{EEPROMEvent::ReadDone, 0, 0, {}, 1},
                                                         {EEPROMEvent::WriteDone, 0, 0, {}, 1}}));
    EXPECT_TRUE(Data().empty());
    EXPECT_EQ(unit.Log().Size(), 0u);
}

// Of three 64-byte chunks, the middle one fails in the ways the connection reports failures;
// a refusal is an answer without the bytes, and what a flagged reply carries is not the
// memory's: either fails the read as well.
TEST_F(EepromOnUnit, FailedMiddleChunkEndsTheReadWithOneError) {
    const Bytes stored = Pattern(192, 3);
    Sim::EepromWrite(unit, 0, 0, stored);
    const Fault faults[] = {Fault::BadCrc(), Fault::Refused(), Fault::ErrorFlag()};
    for (const Fault& f : faults) {
        unit.Inject(Sim::AtEepromChunk(f, 0, 64));
        ends.Clear();
        const int last = eeprom.Read(0, 0, 192);
        ASSERT_TRUE(Ended());
        std::this_thread::sleep_for(20ms);  // no second end event follows
        EXPECT_EQ(ends.Events(),
                  (std::vector<RecordedEvent>{{EEPROMEvent::Error, last, 0, {}, 1}}));
        Bytes expected(stored.begin(), stored.begin() + 64);
        expected.insert(expected.end(), stored.begin() + 128, stored.end());
        EXPECT_EQ(Data(), expected);
    }
}

// A write chunk the unit refused or flagged was not carried out in good order: the write ends
// with its error, never as done.
TEST_F(EepromOnUnit, RefusedOrFlaggedWriteChunkEndsWithError) {
    for (const Fault& f : {Fault::Refused(), Fault::ErrorFlag()}) {
        unit.Inject(Sim::AtEepromChunk(f, 0, 64));
        ends.Clear();
        eeprom.SetData(Pattern(192));
        ASSERT_TRUE(eeprom.Write(0, 0));
        ASSERT_TRUE(Ended());
        // A round trip: every chunk's outcome is in, and no second end came of them.
        cm.SendMsgBlocking(HostReport(17, 0x80, 0));
        EXPECT_EQ(ends.Events().size(), 1u);
        EXPECT_EQ(ends.Of(EEPROMEvent::Error).size(), 1u);
    }
}

TEST_F(EepromOnUnit, UnansweredLastChunkEndsWithError) {
    UseShortTimeouts();
    unit.Inject(Sim::AtEepromChunk(Fault::NoReply(), 0, 128));
    eeprom.SetData(Pattern(192));
    ASSERT_TRUE(eeprom.Write(0, 0));
    ASSERT_TRUE(Ended());
    EXPECT_EQ(ends.Of(EEPROMEvent::Error).size(), 1u);
    EXPECT_TRUE(ends.Of(EEPROMEvent::WriteDone).empty());
}

// Every request is held back until the unit's answer has been handled by the EEPROM's receiver.
TEST_F(EepromOnUnit, OutcomesBeforeTheIdIsRecordedStillCount) {
    EventRecorder watcher;
    watcher.Attach(cm);  // after the EEPROM's receiver
    struct Restore {
        ScriptedConnection& c;
        ~Restore() { c.AnswerBeforeReturning(nullptr); }
    } restore{cm};
    cm.AnswerBeforeReturning(&watcher);

    const Bytes bytes = Pattern(1024, 5);
    eeprom.SetData(bytes);
    ASSERT_TRUE(eeprom.Write(0, 2048));
    ASSERT_TRUE(Ended());
    EXPECT_EQ(ends.Events().size(), 1u);
    EXPECT_EQ(ends.Of(EEPROMEvent::WriteDone).size(), 1u);

    ends.Clear();
    const int last = eeprom.Read(0, 2040, 200);
    ASSERT_TRUE(Ended());
    EXPECT_EQ(ends.Events(), (std::vector<RecordedEvent>{{EEPROMEvent::ReadDone, last, 0, {}, 1}}));
    Bytes expected(8, 0);
    expected.insert(expected.end(), bytes.begin(), bytes.begin() + 192);
    EXPECT_EQ(Data(), expected);

    // A failure reported before the id is known ends the operation too.
    ends.Clear();
    unit.Inject(Sim::AtEepromChunk(Fault::BadCrc(), 0, 2048 + 64));
    const int failed = eeprom.Read(0, 2048, 192);
    ASSERT_TRUE(Ended());
    EXPECT_EQ(ends.Events(), (std::vector<RecordedEvent>{{EEPROMEvent::Error, failed, 0, {}, 1}}));
}

TEST_F(EepromOnUnit, ChunkThatCannotBeQueuedEndsTheOperation) {
    eeprom.SetData(Pattern(256));
    cm.RefuseAfter(2);
    EXPECT_FALSE(eeprom.Write(0, 0));
    ASSERT_TRUE(Ended(0ms));
    EXPECT_EQ(ends.Events(), (std::vector<RecordedEvent>{{EEPROMEvent::Error, -1, 0, {}, 1}}));
    // The outcomes of the two chunks that did go out end nothing more.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ends.Events().size(), 1u);

    cm.RefuseAfter(-1);
}

TEST_F(EepromOnUnit, WritesTheLinkRefusesFail) {
    cm.FailWrites(true);
    eeprom.SetData(Pattern(100));
    ASSERT_TRUE(eeprom.Write(1, 0));
    ASSERT_TRUE(Ended());
    EXPECT_EQ(ends.Of(EEPROMEvent::Error).size(), 1u);
    cm.FailWrites(false);
}

}  // namespace
}  // namespace Nyx::Testing
