/*
 * Runs a Diagnostics object against a simulated unit and checks both what it writes to the unit
 * and what it hands back as events and stored values. A measurement is a chain: the object writes
 * set-up words when built, a start goes out, the control word is polled until the unit drops its
 * bit, then two blocks of eight words are read and stored. A single reading is one request whose
 * reply becomes one event. An event recorder shared by the tests collects the outcomes, so a test
 * first waits on it and then inspects the unit's request log. Order matters: faults have to be
 * injected before the request they are meant to spoil, and logs are cleared once the set-up writes
 * have arrived.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "connection/exchange/Request.h"
#include "devicefunctions/DeviceWorld.h"
#include "identification/IdentificationWorld.h"
#include "nyx/device/Diagnostics.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::MeasurementWord;
namespace Measure = Sim::Measure;
namespace Control = Sim::Control;

// Base of the tests here: it owns the object under test and the recorder that object reports to.
// Derived parameterised fixtures reuse it unchanged.
class DiagnosticsTest : public DeviceWorld {
  protected:
    void SetUp() override {
        // The base comes first because Make builds the object on the base's system and its
        // constructor already sends requests.
        DeviceWorld::SetUp();
        Make();
    }
    void TearDown() override {
        // The object goes before the base is torn down, since it was built on the base's system
        // and may still have a poll under way.
        diag.reset();
        DeviceWorld::TearDown();
    }
    // Separate from SetUp so that a test can build a second object after injecting a fault. A new
    // object has no subscribers, so the recorder is attached again here, to event codes 0 to 7.
    void Make() {
        diag = std::make_unique<Diagnostics>(sys);
        for (int e = 0; e < 8; ++e) diag->Subscribe(e, &events);
    }
    // Waits for the end of a measurement: done, a failure or the last expected channel error.
    bool WaitEnd(std::size_t channelErrors = 0) {
        return events.WaitCount(-1, channelErrors == 0 ? 1 : channelErrors) &&
               (channelErrors > 0 || events.WaitCount(-1, 1));
    }
    // Counts the starts that reached the unit. A start is a write addressed by its own mask, while
    // the status polls are reads of the control word, so polling never raises this count.
    std::size_t Starts() const { return Writes(Control::Fc, Control::Diagnostics).size(); }

    // Declared ahead of the object so that it is destroyed after it: members go in reverse order,
    // and the object holds a pointer to this recorder.
    DeviceEventRecorder events;
    std::unique_ptr<Diagnostics> diag;
};

TEST_F(DiagnosticsTest, ConstructionSetsUpBothBlocks) {
    // Block B's set-up is written after block A's, so once it has arrived both can be counted
    // without a race.
    ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == Measure::BlockB; }));
    for (int fc : {Measure::BlockA, Measure::BlockB}) {
        const auto w = Writes(fc);
        ASSERT_EQ(w.size(), 1u) << fc;
        EXPECT_EQ(w[0].addr, 0);
        EXPECT_EQ(w[0].payload, (Bytes{0xDA, 0x0B})) << fc;
    }
}

// Every word lands under its key, and the values are shares of 4095.
TEST_F(DiagnosticsTest, MeasurementStoresEveryWordUnderItsKey) {
    // Sixteen words go in but twelve come out: the last two of each block have no key. They are
    // given 0x0FFF in block A and 0 in block B, so taking one by mistake would change a checked
    // value.
    Sim::SetMeasurement(unit, Measure::BlockA, {0x0FFF, 0x0800, 1, 2, 3, 4, 0x0FFF, 0x0FFF});
    Sim::SetMeasurement(unit, Measure::BlockB, {5, 6, 7, 8, 9, 10, 0, 0});
    ASSERT_TRUE(diag->StartMeasurement());
    // One finished measurement raises this event twice, once in the form without a value and once
    // in the form with one, hence the count of 2.
    ASSERT_TRUE(events.WaitCount(DiagnosticsEvent::MeasurementDone, 2));

    const auto ev = events.Events();
    ASSERT_EQ(ev.size(), 2u);
    // The form without a value comes first and carries parameter 0. The second form carries the
    // value 0.0, which is a real value and not an absent one.
    EXPECT_FALSE(ev[0].value.has_value());
    EXPECT_EQ(ev[0].param, 0);
    ASSERT_TRUE(ev[1].value.has_value());
    EXPECT_EQ(*ev[1].value, 0.0);

    const auto m = diag->GetMeasurements();
    // The keys do not follow word order. Block A's first six words go to keys 0, 1, 4, 5, 8 and 9,
    // block B's to 2, 3, 6, 7, 10 and 11. For example, block B's word 2 holds 7 and is expected
    // under key 6.
    const std::map<int, uint16_t> expected = {{0, 0x0FFF}, {1, 0x0800}, {4, 1}, {5, 2},
                                              {8, 3},      {9, 4},      {2, 5}, {3, 6},
                                              {6, 7},      {7, 8},      {10, 9}, {11, 10}};
    // The size check catches a surplus key, which the loop below would not notice because it looks
    // up just the expected ones.
    ASSERT_EQ(m.size(), 12u);
    for (const auto& [key, word] : expected)
        EXPECT_DOUBLE_EQ(m.at(static_cast<Diagnostics::MEASURE>(key)), word * 100.0 / 4095.0)
            << "key " << key;
    // Exact comparison is right here: 4095 * 100 / 4095 comes out as 100 without rounding. The
    // word 0x0800 would give 2048 * 100 / 4095, about 50.01.
    EXPECT_EQ(static_cast<double>(m.at(Diagnostics::Quantity0Channel1)), 100.0);

    // The start went out as the bit under its own mask, and the blocks were read whole.
    const auto start = Writes(Control::Fc, Control::Diagnostics);
    ASSERT_EQ(start.size(), 1u);
    // The low byte travels first, so these two bytes are the word 0x8000.
    EXPECT_EQ(start[0].payload, (Bytes{0x00, 0x80}));
    for (int fc : {Measure::BlockA, Measure::BlockB}) {
        // The log for a block's function code also holds the set-up write made at construction, so
        // the last entry is the one examined. Its 16 bytes are eight words of two bytes.
        const auto reads = unit.Log().Matching(fc);
        ASSERT_FALSE(reads.empty());
        EXPECT_TRUE(reads.back().read);
        EXPECT_EQ(reads.back().len, 16);
    }
}

// A channel error names the word's position across both blocks, not its storage key: block A gives
// 0 to 7 and block B gives 8 to 15.
TEST_F(DiagnosticsTest, FlaggedWordsRaiseChannelErrorsInWordOrder) {
    Sim::SetMeasurement(unit, Measure::BlockA,
                        {MeasurementWord(0x123, true), 0, 0, 0, 0, 0, 0, MeasurementWord(0, true)});
    // Word 2 of block B is position 8 + 2 = 10. Block A's word 7 has no storage key, yet its flag
    // is still reported.
    Sim::SetMeasurement(unit, Measure::BlockB, {0, 0, MeasurementWord(0x800, true), 0, 0, 0, 0, 0});
    ASSERT_TRUE(diag->StartMeasurement());
    ASSERT_TRUE(events.WaitCount(DiagnosticsEvent::ChannelError, 3));

    std::vector<int> channels;
    for (const auto& e : events.Of(DiagnosticsEvent::ChannelError)) channels.push_back(e.param);
    EXPECT_EQ(channels, (std::vector<int>{0, 7, 10}));
    // A flagged measurement ends in its channel errors alone; the done event is not raised as
    // well.
    EXPECT_TRUE(events.Of(DiagnosticsEvent::MeasurementDone).empty());
    // The values are kept with the error bit stripped.
    const auto m = diag->GetMeasurements();
    // The flag must not leak into the value: 0x123 is 291, so 291 * 100 / 4095, about 7.11, is
    // expected.
    EXPECT_DOUBLE_EQ(m.at(Diagnostics::Quantity0Channel1), 0x123 * 100.0 / 4095.0);
    EXPECT_DOUBLE_EQ(m.at(Diagnostics::Quantity1Channel3), 0x800 * 100.0 / 4095.0);
}

// The unit keeps the bit set for a while: the host keeps polling, then reads.
TEST_F(DiagnosticsTest, WaitsWhileTheUnitIsMeasuring) {
    // The final argument makes the unit hold the bit, so the end of the measurement is decided by
    // the test and not by a delay.
    Sim::SetSelfClearing(unit, Control::Fc, Control::Word, Control::Diagnostics, 0ms, true);
    Sim::SetMeasurement(unit, Measure::BlockA, {0x0FFF, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(diag->StartMeasurement());
    // Three status reads show that the poll repeats while the bit stands. Neither an event nor a
    // block read may have happened by then, for the blocks would still hold unfinished values.
    ASSERT_TRUE(WaitRequest([&](const Sim::Request&) { return Reads(Control::Fc) >= 3; }));
    EXPECT_TRUE(events.Events().empty());
    EXPECT_EQ(Reads(Measure::BlockA), 0u);
    // Clearing the control word is what lets the next poll see the end and go on to the blocks.
    Sim::SetControlWord(unit, 0);
    ASSERT_TRUE(events.WaitCount(DiagnosticsEvent::MeasurementDone, 2));
    EXPECT_EQ(static_cast<double>(diag->GetMeasurements().at(Diagnostics::Quantity0Channel1)),
              100.0);
}

TEST_F(DiagnosticsTest, AUnitThatNeverFinishesEndsInAFailureAndAStartIsTakenAgain) {
    // Shortened before the start, so that the poll gives up soon enough for a test.
    UseShortTimeouts();
    Sim::SetSelfClearing(unit, Control::Fc, Control::Word, Control::Diagnostics, 0ms, true);
    ASSERT_TRUE(diag->StartMeasurement());
    // The 120 s is an upper bound for a slow machine; the wait ends as soon as the failure is
    // recorded.
    ASSERT_TRUE(events.WaitCount(DiagnosticsEvent::RequestFailed, 1, 120s));
    // A failed measurement carries parameter 0. A failed single reading carries its message number
    // instead, which is above 0, so a handler can tell them apart.
    EXPECT_EQ(events.Of(DiagnosticsEvent::RequestFailed)[0].param, 0);
    EXPECT_EQ(Reads(Measure::BlockA), 0u);
    // At least two polls prove that the object asked again before giving up, and did not fail on
    // the first busy answer.
    EXPECT_GE(Reads(Control::Fc), 2u);

    // The failed measurement no longer counts as running.
    Sim::SetSelfClearing(unit, Control::Fc, Control::Word, Control::Diagnostics, 0ms);
    ASSERT_TRUE(diag->StartMeasurement());
    ASSERT_TRUE(events.WaitCount(DiagnosticsEvent::MeasurementDone, 2));
    // One start from the failed run and one from the run after it. A count of 1 would mean that
    // the object still thought itself busy.
    EXPECT_EQ(Starts(), 2u);
}

// The first run stores 100 for the channel. The unit is then given zeros and kept busy, so a value
// of 0 would show that the stored results were touched before the second run ended.
TEST_F(DiagnosticsTest, AStartWhileMeasuringSendsNothingAndReadsGiveTheEarlierValues) {
    Sim::SetMeasurement(unit, Measure::BlockA, {0x0FFF, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(diag->StartMeasurement());
    ASSERT_TRUE(events.WaitCount(DiagnosticsEvent::MeasurementDone, 2));
    events.Clear();

    Sim::SetSelfClearing(unit, Control::Fc, Control::Word, Control::Diagnostics, 0ms, true);
    Sim::SetMeasurement(unit, Measure::BlockA, {0, 0, 0, 0, 0, 0, 0, 0});
    // The first run has polled already, so its count is the baseline. A higher count means the
    // second run has sent its start and is now waiting.
    const std::size_t polls = Reads(Control::Fc);
    ASSERT_TRUE(diag->StartMeasurement());
    ASSERT_TRUE(WaitRequest([&](const Sim::Request&) { return Reads(Control::Fc) > polls; }));
    // The call still reports success, because a measurement is under way, but the number of starts
    // stays at the 2 made before it.
    EXPECT_TRUE(diag->StartMeasurement());
    EXPECT_EQ(Starts(), 2u);
    EXPECT_EQ(static_cast<double>(diag->GetMeasurements().at(Diagnostics::Quantity0Channel1)),
              100.0);
    // Destroying the object ends the poll at once (the test's time-out would catch a hang).
    diag.reset();
}

// The lines Diagnostics logged; the connection's own threads may log too.
std::vector<std::string> DiagnosticsLines(LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.Lines())
        if (line.find("Diagnostics: ") != std::string::npos) out.push_back(line);
    return out;
}

// One fault and where it strikes. Cases without the set-up flag spoil a measurement of an object
// already set up; the others spoil the writes of a newly built one.
struct FaultCase {
    const char* name;
    int fc;
    // Empty means any request with this function code. The control function needs an address,
    // because its start and its status polls share a code and differ in address alone.
    std::optional<uint16_t> addr;
    Sim::Fault fault;
    // On the set-up the object writes when it is built: every measurement of it fails, and
    // none is started on the unit.
    bool setUp = false;
    const char* why = "";  // the set-up's fault, as its log line says it
};
// Makes the test framework print the case's name in its messages instead of the raw bytes of the
// struct.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class DiagnosticsFaultTest : public DiagnosticsTest,
                             public ::testing::WithParamInterface<FaultCase> {};

// A start the unit did not take, or a block that did not come back whole, is a failed
// measurement: the values from before stay, and nothing is announced as done.
TEST_P(DiagnosticsFaultTest, FailsAndKeepsTheEarlierValues) {
    // The good run leaves 0x0800, about 50.01, in the object. The unit then offers 0x0FFF, so a
    // value wrongly taken from the failed run would read 100.
    Sim::SetMeasurement(unit, Measure::BlockA, {0x0800, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(diag->StartMeasurement());
    ASSERT_TRUE(events.WaitCount(DiagnosticsEvent::MeasurementDone, 2));
    events.Clear();
    // Short only for the faulted run: the good one before it must not hang on the machine's pace.
    UseShortTimeouts();

    Sim::SetMeasurement(unit, Measure::BlockA, {0x0FFF, 0, 0, 0, 0, 0, 0, 0});
    Sim::Fault f = GetParam().fault;
    if (GetParam().addr)
        f.At(GetParam().fc, *GetParam().addr);
    else
        f.On(GetParam().fc);
    unit.Inject(f);
    std::size_t starts = 0;
    std::optional<LogCapture> log;
    if (GetParam().setUp) {
        // The set-up is written by the constructor, so the object has to be rebuilt after the
        // fault is in place. The log capture opens between the two, which leaves the old object's
        // lines out and keeps the new one's in.
        diag.reset();
        log.emplace();
        Make();
    }
    // A set-up fault is tried twice: the first run may start before the set-up's answer is known,
    // while the second begins with the failure already known.
    for (int run = 0; run < (GetParam().setUp ? 2 : 1); ++run) {
        SCOPED_TRACE(run);
        events.Clear();
        // Sampled anew in every run, so after the loop it holds the count from just before the
        // last start.
        starts = Starts();
        ASSERT_TRUE(diag->StartMeasurement());
        ASSERT_TRUE(events.WaitCount(DiagnosticsEvent::RequestFailed, 1, 120s));
        EXPECT_EQ(events.Of(DiagnosticsEvent::RequestFailed)[0].param, 0);
        EXPECT_TRUE(events.Of(DiagnosticsEvent::MeasurementDone).empty());
    }
    if (!GetParam().setUp) {
        // An ordinary fault leaves the earlier result in place: 2048 * 100 / 4095 and not the 100
        // now in the unit.
        EXPECT_DOUBLE_EQ(diag->GetMeasurements().at(Diagnostics::Quantity0Channel1),
                         0x0800 * 100.0 / 4095.0);
        return;
    }
    // The rebuilt object has never completed a measurement, so there is nothing earlier to keep.
    EXPECT_TRUE(diag->GetMeasurements().empty());
    // The first start may go out before the set-up's answer is in; once it is known, none.
    EXPECT_EQ(Starts(), starts) << "the unit would measure nothing";
    // Exactly one line per run and no others from this object, each naming how the set-up's reply
    // failed.
    EXPECT_EQ(DiagnosticsLines(*log),
              std::vector<std::string>(2, "error Diagnostics: measurement failed, the unit did "
                                          "not take its set-up, its reply " +
                                              std::string(GetParam().why)));
}

// The first eight cases cover the start, the status poll and both block reads; the last four cover
// the set-up. Truncated takes the number of bytes left, so 14 of block A's 16 bytes is seven words
// of eight. The case names become test names and so must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    , DiagnosticsFaultTest,
    ::testing::Values(
        FaultCase{"StartRefused", Control::Fc, Control::Diagnostics, Sim::Fault::Refused()},
        FaultCase{"StartFlagged", Control::Fc, Control::Diagnostics, Sim::Fault::ErrorFlag()},
        FaultCase{"StartUnanswered", Control::Fc, Control::Diagnostics, Sim::Fault::NoReply()},
        FaultCase{"StatusUnanswered", Control::Fc, Control::Word, Sim::Fault::NoReply()},
        FaultCase{"BlockARefused", Measure::BlockA, std::nullopt, Sim::Fault::Refused()},
        FaultCase{"BlockAShort", Measure::BlockA, std::nullopt, Sim::Fault::Truncated(14)},
        FaultCase{"BlockBFlagged", Measure::BlockB, std::nullopt, Sim::Fault::ErrorFlag()},
        FaultCase{"BlockBBadCrc", Measure::BlockB, std::nullopt, Sim::Fault::BadCrc()},
        FaultCase{"SetUpARefused", Measure::BlockA, 0, Sim::Fault::Refused(), true,
                  "was refused"},
        FaultCase{"SetUpAFlagged", Measure::BlockA, 0, Sim::Fault::ErrorFlag(), true,
                  "carried the error flag"},
        FaultCase{"SetUpBUnanswered", Measure::BlockB, 0, Sim::Fault::NoReply(), true,
                  "did not come"},
        FaultCase{"SetUpBBadCrc", Measure::BlockB, 0, Sim::Fault::BadCrc(), true,
                  "came back corrupted"}),
    [](const auto& info) { return std::string(info.param.name); });

// One reading and its conversion. The selector is the sensor number 1 or 2 for a sensor, but a
// zero-based index for a register: 0, 1 and 2 stand for registers 208, 224 and 240.
struct ReadingCase {
    const char* name;
    bool sensor;
    int selector;
    int fc;
    uint16_t reg;
    // Sensors use the low 16 bits of this, registers all 32.
    uint32_t raw;
    int event;
    double value;
};
void PrintTo(const ReadingCase& c, std::ostream* os) {
    *os << c.name;
}

class DiagnosticsReadingTest : public DiagnosticsTest,
                               public ::testing::WithParamInterface<ReadingCase> {};

// Checks one conversion along with the request behind it: a single read, two bytes long for a
// sensor and four for a register.
TEST_P(DiagnosticsReadingTest, RaisesTheConvertedValue) {
    const ReadingCase& c = GetParam();
    if (c.sensor)
        unit.SetWord(c.fc, 0, static_cast<uint16_t>(c.raw));
    else
        Sim::SetReadback32(unit, c.reg, c.raw);
    ASSERT_TRUE(c.sensor ? diag->RequestSensorReading(c.selector)
                         : diag->RequestRegisterReading(c.selector));
    ASSERT_TRUE(events.WaitCount(c.event, 1));
    const auto e = events.Of(c.event);
    ASSERT_TRUE(e[0].value.has_value());
    EXPECT_DOUBLE_EQ(*e[0].value, c.value);
    const auto reads = unit.Log().Matching(c.fc, c.reg);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(reads[0].read);
    EXPECT_EQ(reads[0].len, c.sensor ? 2 : 4);
}

// Sensor words count 1/256 and drop what is below one half: 0x3200 is 12800 / 256 = 50, 0x0080
// gives 0.5 and 0x007F gives 0. They are unsigned, so 0x8000 is 128 and not negative. Registers
// count tenths: 75536 gives 7553.6, and the full 0xFFFFFFFF gives 429496729.5, so nothing is cut
// to a signed range.
INSTANTIATE_TEST_SUITE_P(
    , DiagnosticsReadingTest,
    ::testing::Values(
        ReadingCase{"Sensor1Fifty", true, 1, Measure::Sensor1, 0, 0x3200, 0, 50.0},
        ReadingCase{"Sensor1Half", true, 1, Measure::Sensor1, 0, 0x0080, 0, 0.5},
        ReadingCase{"Sensor1BelowHalf", true, 1, Measure::Sensor1, 0, 0x007F, 0, 0.0},
        ReadingCase{"Sensor2TopBit", true, 2, Measure::Sensor2, 0, 0x8000, 1, 128.0},
        ReadingCase{"Register208", false, 0, 7, 208, 75536, 2, 7553.6},
        ReadingCase{"Register224", false, 1, 7, 224, 10, 3, 1.0},
        ReadingCase{"Register240Full", false, 2, 7, 240, 0xFFFFFFFF, 4, 429496729.5}),
    [](const auto& info) { return std::string(info.param.name); });

// Different values are given to the two sensors, 50 and 0.5, so a reply matched to the wrong
// request shows up as a swapped value.
TEST_F(DiagnosticsTest, QueuedReadingsAnsweredOutOfOrderEachRaiseTheirOwnEvent) {
    unit.SetWord(Measure::Sensor1, 0, 0x3200);
    unit.SetWord(Measure::Sensor2, 0, 0x0080);
    // The first request's reply is held back and goes out with the second's.
    unit.Inject(Sim::Fault::MergeWithNext().On(Measure::Sensor1));
    ASSERT_TRUE(diag->RequestSensorReading(1));
    ASSERT_TRUE(diag->RequestSensorReading(2));
    // The count spans both events, as their order is not fixed here.
    ASSERT_TRUE(events.WaitCount(-1, 2));
    EXPECT_DOUBLE_EQ(*events.Of(DiagnosticsEvent::Sensor1Reading).at(0).value, 50.0);
    EXPECT_DOUBLE_EQ(*events.Of(DiagnosticsEvent::Sensor2Reading).at(0).value, 0.5);
}

// A reading's value comes off the connection's threads: its handler may make a blocking
// exchange and ask for the next reading.
TEST_F(DiagnosticsTest, ReadingHandlerMayExchangeAndAskAgain) {
    // The using line keeps the base's other overloads visible, which the override below would
    // otherwise hide.
    struct Again : IEventHandler {
        using IEventHandler::EventAction;
        void EventAction(void*, const int, const double) override {
            // Acts on the first call alone. The handler asks for sensor 2, and later calls must
            // not start the exchange again.
            if (tried.exchange(true)) return;
            // This waits for a reply, so it would never finish if the handler ran on the thread
            // that has to deliver that reply.
            answered = IsGoodReply(connection->SendMsgBlocking(HostReport(7, 0x80, 0)));
            asked = diag->RequestSensorReading(2);
        }
        IConnectionManager* connection = nullptr;
        Diagnostics* diag = nullptr;
        std::atomic<bool> tried{false};
        std::atomic<bool> answered{false};
        std::atomic<bool> asked{false};
    } again;
    // Both pointers are set before the handler is subscribed, because it may be called from
    // another thread once a reading is asked for.
    again.connection = &cm;
    again.diag = diag.get();
    unit.SetWord(Measure::Sensor1, 0, 0x3200);
    unit.SetWord(Measure::Sensor2, 0, 0x0080);
    diag->Subscribe(DiagnosticsEvent::Sensor1Reading, &again);
    ASSERT_TRUE(diag->RequestSensorReading(1));
    ASSERT_TRUE(events.WaitCount(DiagnosticsEvent::Sensor2Reading, 1));
    // The handler is a local object and the fixture's object outlives it, so it has to be taken
    // off before the test returns.
    diag->Unsubscribe(DiagnosticsEvent::Sensor1Reading, &again);
    EXPECT_TRUE(again.answered);
    EXPECT_TRUE(again.asked);
    EXPECT_DOUBLE_EQ(*events.Of(DiagnosticsEvent::Sensor2Reading).at(0).value, 0.5);
}

TEST_F(DiagnosticsTest, AReadingWithoutAGoodReplyRaisesTheFailureWithItsId) {
    UseShortTimeouts();
    for (auto f : {Sim::Fault::NoReply(), Sim::Fault::Refused(), Sim::Fault::ErrorFlag(),
                   Sim::Fault::Truncated(2)}) {
        events.Clear();
        LogCapture log;
        // Each kind of bad reply is placed on register 224, the one that index 1 reads.
        unit.Inject(f.At(7, 224));
        ASSERT_TRUE(diag->RequestRegisterReading(1));
        ASSERT_TRUE(events.WaitCount(DiagnosticsEvent::RequestFailed, 1));
        const int id = events.Of(DiagnosticsEvent::RequestFailed)[0].param;
        // A positive number marks a reading; 0 is what a failed measurement carries. The log line
        // checked below must quote the same number.
        EXPECT_GT(id, 0);
        EXPECT_TRUE(events.Of(DiagnosticsEvent::Register224Reading).empty());
        // Logged before the event was posted.
        const std::string lead = "error Diagnostics: register 224 reading (message " +
                                 std::to_string(id) + ") gives no value, its reply ";
        std::size_t said = 0;
        // A search that may match just at position 0 is a starts-with test, so the text after the
        // lead, which differs by fault, is left open.
        for (const std::string& line : log.Lines()) said += line.rfind(lead, 0) == 0 ? 1 : 0;
        EXPECT_EQ(said, 1u);
    }
}

// Each read takes its value from the leading bytes of a longer reply; a shorter reply carries
// none and is a failure.
TEST_F(DiagnosticsTest, ValuesAreTheLeadingBytesOfTheReply) {
    UseShortTimeouts();
    enum class Read { Blocks, Sensor, Register };
    struct Case {
        const char* name;
        Read read;
        int fc;
        uint16_t addr;
        Sim::Fault reply;
        bool value;
    };
    // The lengths needed are 16 bytes for a block, 2 for a sensor and 4 for a register. Cases one
    // byte short of those must fail, while surplus bytes must not shift or change the value.
    const Case cases[] = {
        {"block A two bytes more", Read::Blocks, Measure::BlockA, 0, Sim::Fault::Padded(2), true},
        {"block B eight bytes more", Read::Blocks, Measure::BlockB, 0, Sim::Fault::Padded(8),
         true},
        {"block A a byte short", Read::Blocks, Measure::BlockA, 0, Sim::Fault::Truncated(15),
         false},
        {"sensor two bytes more", Read::Sensor, Measure::Sensor1, 0, Sim::Fault::Padded(2), true},
        {"sensor a byte short", Read::Sensor, Measure::Sensor1, 0, Sim::Fault::Truncated(1),
         false},
        {"register four bytes more", Read::Register, 7, 208, Sim::Fault::Padded(4), true},
        {"register a byte short", Read::Register, 7, 208, Sim::Fault::Truncated(3), false},
    };
    Sim::SetMeasurement(unit, Measure::BlockA, {0x0FFF, 0, 0, 0, 0, 0, 0, 0});
    unit.SetWord(Measure::Sensor1, 0, 0x3200);
    Sim::SetReadback32(unit, 208, 75536);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        // A copy, because aiming the fault changes it and the table is constant.
        Sim::Fault reply = c.reply;
        unit.Inject(reply.At(c.fc, c.addr));
        int done = DiagnosticsEvent::MeasurementDone;
        if (c.read == Read::Blocks) {
            ASSERT_TRUE(diag->StartMeasurement());
        } else if (c.read == Read::Sensor) {
            done = DiagnosticsEvent::Sensor1Reading;
            ASSERT_TRUE(diag->RequestSensorReading(1));
        } else {
            done = DiagnosticsEvent::Register208Reading;
            ASSERT_TRUE(diag->RequestRegisterReading(0));
        }
        if (!c.value) {
            ASSERT_TRUE(events.WaitCount(DiagnosticsEvent::RequestFailed, 1, 120s));
            EXPECT_TRUE(events.Of(done).empty());
            continue;
        }
        // A measurement announces its end twice and a reading once, so the count depends on the
        // kind.
        ASSERT_TRUE(events.WaitCount(done, c.read == Read::Blocks ? 2 : 1, 120s));
        EXPECT_TRUE(events.Of(DiagnosticsEvent::RequestFailed).empty());
        if (c.read == Read::Blocks) {
            EXPECT_EQ(static_cast<double>(
                          diag->GetMeasurements().at(Diagnostics::Quantity0Channel1)),
                      100.0);
        } else {
            EXPECT_DOUBLE_EQ(*events.Of(done).at(0).value,
                             c.read == Read::Sensor ? 50.0 : 7553.6);
        }
    }
}

// A measurement that cannot start says why in one line, and sends and raises nothing.
TEST_F(DiagnosticsTest, RefusedStartsSayWhy) {
    ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == Measure::BlockB; }));
    ExpectRefusedStartsSayWhy([&] { return diag->StartMeasurement(); },
                              "Diagnostics: measurement not started, ");
    // Closing the connection tells the unit so; no start reached it.
    EXPECT_EQ(Starts(), 0u);
    EXPECT_TRUE(events.Events().empty());
}

// So does a reading, without an identified synthesiser or an open connection.
TEST_F(DiagnosticsTest, RefusedReadingsSayWhy) {
    // Waits for the last set-up write before the log is cleared; otherwise a late one could land
    // in the log that is examined below.
    ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == Measure::BlockB; }));
    unit.Log().Clear();
    ExpectRefusedStartsSayWhy(
        {{[&] { return diag->RequestSensorReading(2); },
          "Diagnostics: sensor 2 reading not asked for, "},
         {[&] { return diag->RequestRegisterReading(2); },
          "Diagnostics: register 240 reading not asked for, "}});
    // Closing the connection tells the unit so; no reading reached it.
    for (const auto& r : unit.Log().Snapshot()) {
        EXPECT_NE(r.fc, Measure::Sensor2);
        EXPECT_FALSE(r.fc == 7 && r.addr == 240);
    }
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(DiagnosticsTest, RefusesUnknownSelectorsAndAMissingSynthesiser) {
    ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == Measure::BlockB; }));
    // Taken once the set-up is through, so that growth of the log after this point comes from the
    // test's own calls.
    const auto before = unit.Log().Size();
    {
        // The capture ends with this block, so the refusals for the absent synthesiser further
        // down do not mix with the four lines compared here.
        LogCapture log;
        EXPECT_FALSE(diag->RequestSensorReading(0));
        EXPECT_FALSE(diag->RequestSensorReading(3));
        EXPECT_FALSE(diag->RequestRegisterReading(-1));
        EXPECT_FALSE(diag->RequestRegisterReading(3));
        EXPECT_EQ(DiagnosticsLines(log),
                  (std::vector<std::string>{
                      "error Diagnostics: sensor 0 refused, only 1 and 2 exist",
                      "error Diagnostics: sensor 3 refused, only 1 and 2 exist",
                      "error Diagnostics: register reading -1 refused, only 0 to 2 exist",
                      "error Diagnostics: register reading 3 refused, only 0 to 2 exist"}));
    }

    // From here on no synthesiser is identified, and even valid selectors are refused.
    Identify("Nyx4", 60, false);
    EXPECT_FALSE(diag->StartMeasurement());
    EXPECT_FALSE(diag->RequestSensorReading(1));
    EXPECT_FALSE(diag->RequestRegisterReading(0));
    // A round trip through the unit shows nothing else was queued before it.
    ASSERT_TRUE(cm.SendMsgBlocking(ReadRequest(FunctionCode::SynthesiserRegisters, 0, 2)).Done());
    // The one added entry is the round trip itself. Requests are sent in order, so one queued by a
    // refused call would have been logged ahead of it.
    EXPECT_EQ(unit.Log().Size(), before + 1);
    EXPECT_TRUE(diag->GetMeasurements().empty());
}

}  // namespace
}  // namespace Nyx::Testing
