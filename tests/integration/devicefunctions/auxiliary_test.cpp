/*
 * Runs the Auxiliary object against a simulated unit and checks both ends: the events and readings
 * it gives its caller, and the requests that reach the unit. A test puts sample words or a fault
 * into the unit, starts a measurement and waits for the recorded events before it compares
 * anything, because the work goes on after the call returns. Building the object already writes a
 * set-up to the unit, so tests that count requests wait for that write first. The request log and
 * the recorder collect across the runs of one test, which therefore clears them or compares with
 * an earlier count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "devicefunctions/DeviceWorld.h"
#include "identification/IdentificationWorld.h"
#include "nyx/device/Auxiliary.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
namespace Measure = Sim::Measure;
namespace Control = Sim::Control;

// The function code under which the output writes appear in the unit's log.
constexpr int kAnalogueOutput = 3;

class AuxiliaryTest : public DeviceWorld {
  protected:
    // The base comes first, so that the object is built on a system whose synthesiser is already
    // identified.
    void SetUp() override {
        DeviceWorld::SetUp();
        aux = std::make_unique<Auxiliary>(sys);
        // Event numbers 0 and 1 both go to the one recorder, so a test can also check that the
        // wrong one did not come.
        for (int e = 0; e < 2; ++e) aux->Subscribe(e, &events);
    }
    // The object uses sys, so it goes before the base takes the connection down.
    void TearDown() override {
        aux.reset();
        DeviceWorld::TearDown();
    }
    // Word i lies at address i of the measurement block; the eight words make up the 16 bytes the
    // host reads.
    void SetSamples(const Sim::MeasurementBlock& words) {
        for (std::size_t i = 0; i < words.size(); ++i)
            unit.SetWord(Measure::Auxiliary, static_cast<uint32_t>(i), words[i]);
    }
    // Counts the start writes in the whole log, so tests compare it with an earlier value or with
    // the total of their runs.
    std::size_t Starts() const { return Writes(Control::Fc, Control::Auxiliary).size(); }

    // Declared before aux so that it outlives the object that raises events into it.
    DeviceEventRecorder events;
    std::unique_ptr<Auxiliary> aux;
};

TEST_F(AuxiliaryTest, ConstructionSetsUpTheInputs) {
    // The constructor's write may still be on its way when the constructor returns.
    ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == Measure::Auxiliary; }));
    const auto w = Writes(Measure::Auxiliary);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].addr, 0);
    // Low byte first: the word is 90.
    EXPECT_EQ(w[0].payload, (Bytes{90, 0}));
}

// Only samples 0 and 2 are inputs, and only their low 12 bits count.
TEST_F(AuxiliaryTest, MeasurementReportsTheInputsAsPercentages) {
    struct Case {
        uint16_t word0, word2;
        double in1, in2;
    };
    // The top four bits are set in the first row to show that they are dropped: 0xFFFF counts as
    // 4095, or 100 %, and 0xF000 as 0. The second row lies on either side of the middle, 2047 and
    // 2048 of 4095.
    const Case cases[] = {{0xFFFF, 0xF000, 100.0, 0.0},
                          {0x07FF, 0x0800, 2047 * 100.0 / 4095, 2048 * 100.0 / 4095}};
    for (const Case& c : cases) {
        events.Clear();
        // Samples 1 and 3 hold full scale, so reading the wrong one would show as 100 %.
        SetSamples({c.word0, 0x0FFF, c.word2, 0x0FFF, 0, 0, 0, 0});
        ASSERT_TRUE(aux->MeasureAnalogueInputs());
        // One finished measurement raises two events, first the int form and then the double form.
        ASSERT_TRUE(events.WaitCount(AuxiliaryEvent::MeasurementFinished, 2));
        const auto ev = events.Events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_FALSE(ev[0].value.has_value());
        EXPECT_EQ(ev[1].value, 0.0);
        const auto in = aux->GetAnalogueInputs();
        ASSERT_EQ(in.size(), 2u);
        EXPECT_DOUBLE_EQ(in.at(Auxiliary::EXT_ANLG_1), c.in1);
        EXPECT_DOUBLE_EQ(in.at(Auxiliary::EXT_ANLG_2), c.in2);
    }
    const auto start = Writes(Control::Fc, Control::Auxiliary);
    ASSERT_EQ(start.size(), 2u);
    EXPECT_EQ(start[0].payload, (Bytes{0x00, 0x40}));
    const auto reads = unit.Log().Matching(Measure::Auxiliary);
    // Eight samples of two bytes each.
    EXPECT_EQ(reads.back().len, 16);
}

TEST_F(AuxiliaryTest, PollsWhileTheUnitSamplesAndFailsWhenItNeverFinishes) {
    // The unit works until the test lets it finish: the host keeps polling meanwhile.
    Sim::SetSelfClearing(unit, Control::Fc, Control::Word, Control::Auxiliary, 0ms, true);
    SetSamples({0x0800, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(aux->MeasureAnalogueInputs());
    // The predicate ignores the request it is given and looks at the total, which turns
    // WaitRequest into a wait for a count. Three status reads show that the host polls repeatedly.
    ASSERT_TRUE(WaitRequest([&](const Sim::Request&) { return Reads(Control::Fc) >= 3; }));
    EXPECT_TRUE(events.Events().empty());
    // Clearing the control word is what the polling host waits for; the measurement then goes on
    // to read the samples.
    Sim::SetControlWord(unit, 0);
    ASSERT_TRUE(events.WaitCount(AuxiliaryEvent::MeasurementFinished, 2));

    events.Clear();
    // Short only for the run that never finishes, which they bound: the good one before it must
    // not hang on the machine's pace.
    UseShortTimeouts();
    // Nothing clears the word this time, so the host polls until its time-out ends the run.
    Sim::SetSelfClearing(unit, Control::Fc, Control::Word, Control::Auxiliary, 0ms, true);
    // Differs from the first run's 0x0800, so a reading taken by mistake would show as 100 %
    // instead of about 50.01 %.
    SetSamples({0x0FFF, 0, 0, 0, 0, 0, 0, 0});
    const std::size_t sampleReads = Reads(Measure::Auxiliary);
    ASSERT_TRUE(aux->MeasureAnalogueInputs());
    // A second start while the first runs is taken and sends nothing.
    EXPECT_TRUE(aux->MeasureAnalogueInputs());
    ASSERT_TRUE(events.WaitCount(AuxiliaryEvent::MeasurementFailed, 1, 120s));
    // One start from the good run and one from the failed run; the overlapping call added none.
    EXPECT_EQ(Starts(), 2u);
    // A run that never finishes must not fetch samples at all.
    EXPECT_EQ(Reads(Measure::Auxiliary), sampleReads);
    EXPECT_DOUBLE_EQ(aux->GetAnalogueInputs().at(Auxiliary::EXT_ANLG_1), 2048 * 100.0 / 4095);
}

TEST_F(AuxiliaryTest, FaultsEndTheMeasurementWithTheFailureAndKeepTheReadings) {
    SetSamples({0x0800, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(aux->MeasureAnalogueInputs());
    ASSERT_TRUE(events.WaitCount(AuxiliaryEvent::MeasurementFinished, 2));
    // New samples after the good run: if a faulted run stored its reading, the value would move
    // from about 50.01 % to 100 %.
    SetSamples({0x0FFF, 0, 0, 0, 0, 0, 0, 0});
    // Short only for the faulted runs: the good one before them must not hang on the machine's
    // pace.
    UseShortTimeouts();

    struct Case {
        const char* name;
        Sim::Fault fault;
    };
    // The faults follow the measurement through its steps: the start write, the status read, then
    // the sample read. The short reply keeps 4 of 16 bytes, so sample 0 is complete in it and the
    // run must fail all the same.
    const Case cases[] = {
        {"start refused", Sim::Fault::Refused().At(Control::Fc, Control::Auxiliary)},
        {"start flagged", Sim::Fault::ErrorFlag().At(Control::Fc, Control::Auxiliary)},
        {"status unanswered", Sim::Fault::NoReply().At(Control::Fc, Control::Word)},
        {"samples short", Sim::Fault::Truncated(4).On(Measure::Auxiliary)},
        {"samples refused", Sim::Fault::Refused().On(Measure::Auxiliary)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        unit.Inject(c.fault);
        // True even where the unit refuses the start: its answer comes later and is reported as an
        // event.
        ASSERT_TRUE(aux->MeasureAnalogueInputs());
        ASSERT_TRUE(events.WaitCount(AuxiliaryEvent::MeasurementFailed, 1, 120s));
        EXPECT_TRUE(events.Of(AuxiliaryEvent::MeasurementFinished).empty());
        EXPECT_DOUBLE_EQ(aux->GetAnalogueInputs().at(Auxiliary::EXT_ANLG_1), 2048 * 100.0 / 4095);
    }

    // The set-up the object writes when it is built: a unit that did not take it samples
    // nothing, so every measurement of the object fails with one line; once that is known none
    // is started (the first start may go out before the set-up's answer is in).
    const Case setUps[] = {
        {"was refused", Sim::Fault::Refused().At(Measure::Auxiliary, 0)},
        {"carried the error flag", Sim::Fault::ErrorFlag().At(Measure::Auxiliary, 0)},
        {"did not come", Sim::Fault::NoReply().At(Measure::Auxiliary, 0)},
    };
    for (const Case& c : setUps) {
        SCOPED_TRACE(c.name);
        // The old object goes before the fault is injected, so the fault meets the set-up write of
        // the new one.
        aux.reset();
        unit.Inject(c.fault);
        // Opened before the object is built, so that no line it logs is missed.
        LogCapture log;
        aux = std::make_unique<Auxiliary>(sys);
        for (int e = 0; e < 2; ++e) aux->Subscribe(e, &events);
        std::size_t starts = 0;
        for (int run = 0; run < 2; ++run) {
            events.Clear();
            // Taken anew in each run, so after the loop it holds the count from before the second
            // measurement.
            starts = Starts();
            ASSERT_TRUE(aux->MeasureAnalogueInputs());
            ASSERT_TRUE(events.WaitCount(AuxiliaryEvent::MeasurementFailed, 1, 120s));
            EXPECT_TRUE(events.Of(AuxiliaryEvent::MeasurementFinished).empty());
        }
        EXPECT_EQ(Starts(), starts) << "the second measurement";
        // This object never finished a measurement, so it has no readings to keep.
        EXPECT_TRUE(aux->GetAnalogueInputs().empty());
        std::vector<std::string> lines;
        // Other parts log too while the capture is open; only the object's own lines are compared.
        for (const auto& l : log.Lines())
            if (l.find("Auxiliary: ") != std::string::npos) lines.push_back(l);
        // One identical line for each of the two runs. The case name ends the sentence, as in "its
        // reply was refused".
        EXPECT_EQ(lines, std::vector<std::string>(
                             2, std::string("error Auxiliary: measurement failed, the unit did "
                                            "not take its set-up, its reply ") +
                                    c.name));
    }
}

// The samples are the leading bytes of the reply: a longer one is read, a shorter one fails.
TEST_F(AuxiliaryTest, SamplesAreTheLeadingBytesOfTheReply) {
    UseShortTimeouts();
    struct Case {
        const char* name;
        Sim::Fault reply;
        bool read;
    };
    const Case cases[] = {
        {"as asked", Sim::Fault::Padded(0), true},
        {"two bytes more", Sim::Fault::Padded(2), true},
        {"sixteen bytes more", Sim::Fault::Padded(16), true},
        {"a byte short", Sim::Fault::Truncated(15), false},
    };
    // Only a seed: the loop adds 0x0100 before each run, so the cases use 0x0200, 0x0300, 0x0400
    // and 0x0500, and no run can pass on the reading of the one before.
    uint16_t word = 0x0100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        // What the previous case left behind. In the last case this is 0x0400, 1024 of 4095 or
        // about 25.01 %, which must survive the short reply.
        const double before = word * 100.0 / 4095;
        word = static_cast<uint16_t>(word + 0x0100);
        SetSamples({word, 0, 0x0FFF, 0, 0, 0, 0, 0});
        // The table holds the faults without a target and is const, so a copy is given the
        // function code.
        Sim::Fault reply = c.reply;
        unit.Inject(reply.On(Measure::Auxiliary));
        ASSERT_TRUE(aux->MeasureAnalogueInputs());
        if (c.read) {
            ASSERT_TRUE(events.WaitCount(AuxiliaryEvent::MeasurementFinished, 2, 120s));
            EXPECT_DOUBLE_EQ(aux->GetAnalogueInputs().at(Auxiliary::EXT_ANLG_1),
                             word * 100.0 / 4095);
            EXPECT_DOUBLE_EQ(aux->GetAnalogueInputs().at(Auxiliary::EXT_ANLG_2), 100.0);
        } else {
            ASSERT_TRUE(events.WaitCount(AuxiliaryEvent::MeasurementFailed, 1, 120s));
            EXPECT_TRUE(events.Of(AuxiliaryEvent::MeasurementFinished).empty());
            EXPECT_DOUBLE_EQ(aux->GetAnalogueInputs().at(Auxiliary::EXT_ANLG_1), before);
        }
    }
}

TEST_F(AuxiliaryTest, AnalogueOutputSendsTheShareOf4095) {
    struct Case {
        double percent;
        uint16_t code;
    };
    // The code is the share of 4095 with the fraction cut off: 50 % gives 2047.5 and so 2047.
    // Values above 100 count as 100, and NaN sends 0.
    const Case cases[] = {{100.0, 4095},
                          {50.0, 2047},
                          {0.0, 0},
                          {150.0, 4095},
                          {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const Case& c : cases) ASSERT_TRUE(aux->SetAnalogueOutput(Percent(c.percent)));
    // The calls return before their writes reach the unit, so the test waits for all of them
    // before it compares them in order.
    ASSERT_TRUE(WaitRequest([&](const Sim::Request&) {
        return Writes(kAnalogueOutput).size() == std::size(cases);
    }));
    const auto w = Writes(kAnalogueOutput);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(w[i].addr, 0);
        EXPECT_EQ(w[i].payload, Sim::Le16(cases[i].code)) << cases[i].percent;
    }
}

TEST_F(AuxiliaryTest, Register30IsFollowedByItsSelectorInTheControlWord) {
    ASSERT_TRUE(aux->SetRegister30(int16_t{-2}, 0x1A));
    ASSERT_TRUE(aux->SetRegister30(int16_t{7}));
    // The second selector is the last of the four writes, so once it is in the log the others are
    // too.
    ASSERT_TRUE(WaitRequest([&](const Sim::Request&) { return Writes(Control::Fc, 0x0F00).size() == 2; }));
    const auto reg = Writes(7, 30);
    ASSERT_EQ(reg.size(), 2u);
    // Minus 2 in two's complement is 0xFFFE, sent low byte first.
    EXPECT_EQ(reg[0].payload, (Bytes{0xFE, 0xFF}));
    EXPECT_EQ(reg[1].payload, (Bytes{7, 0}));
    const auto sel = Writes(Control::Fc, 0x0F00);
    // Only the low four bits of the selector are used, placed in bits 8 to 11: 0x1A becomes
    // 0x0A00. Left out, as in the second call, the selector is 0.
    EXPECT_EQ(sel[0].payload, (Bytes{0x00, 0x0A}));
    EXPECT_EQ(sel[1].payload, (Bytes{0x00, 0x00}));
    // Each selector write follows its register write.
    EXPECT_LT(reg[0].seq, sel[0].seq);
    // The pairs must not interleave either, or a selector would apply to the wrong register value.
    EXPECT_LT(sel[0].seq, reg[1].seq);
    EXPECT_EQ(Sim::ControlWord(unit) & 0x0F00, 0);
}

// A measurement that cannot start says why in one line, and sends and raises nothing.
TEST_F(AuxiliaryTest, RefusedStartsSayWhy) {
    ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == Measure::Auxiliary; }));
    // The helper ends with the connection closed, so only the unit's log and the recorder are
    // looked at afterwards.
    ExpectRefusedStartsSayWhy([&] { return aux->MeasureAnalogueInputs(); },
                              "Auxiliary: measurement not started, ");
    // Closing the connection tells the unit so; no start reached it.
    EXPECT_EQ(Starts(), 0u);
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(AuxiliaryTest, NothingIsSentWithoutASynthesiser) {
    // Without this wait the set-up write could arrive after the size is taken and spoil the
    // comparison below.
    ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == Measure::Auxiliary; }));
    const auto before = unit.Log().Size();
    Identify("Nyx4", 60, false);
    EXPECT_FALSE(aux->MeasureAnalogueInputs());
    EXPECT_FALSE(aux->SetAnalogueOutput(Percent(10)));
    EXPECT_FALSE(aux->SetRegister30(1, 1));
    EXPECT_EQ(unit.Log().Size(), before);
    EXPECT_TRUE(aux->GetAnalogueInputs().empty());
}

}  // namespace
}  // namespace Nyx::Testing

namespace Nyx::Testing {
namespace {

TEST_F(AuxiliaryTest, ControlNibbleChangesOnlyItsField) {
    struct Case {
        int selector;
        int16_t value;
        uint16_t mask;
        uint16_t sent;
    };
    // The selector picks the nibble and the value is shifted into it: selector 1 with 12 gives 12
    // * 16 = 192 under mask 0x00F0.
    const Case cases[] = {{0, 5, 0x000F, 5}, {1, 12, 0x00F0, 192}, {2, 0xA, 0x0F00, 0x0A00}};
    // The top nibble belongs to none of the cases, so it must still be F at the end.
    unit.SetWord(7, 17, 0xF000);
    ASSERT_TRUE(WaitRequest([](const Sim::Request& r) { return r.fc == Measure::Auxiliary; }));
    // Cleared only once the set-up has arrived, so that entry 0 is the first nibble write.
    unit.Log().Clear();
    uint16_t expected = 0xF000;
    for (const Case& c : cases) {
        ASSERT_TRUE(aux->SetControlNibble(c.selector, c.value));
        // Follows the word by hand: 0xF000, 0xF005, 0xF0C5, 0xFAC5.
        expected = static_cast<uint16_t>((expected & ~c.mask) | (c.sent & c.mask));
    }
    ASSERT_TRUE(unit.Log().WaitFor(6, 5s));
    const auto log = unit.Log().Snapshot();
    ASSERT_EQ(log.size(), 6u);
    // Each call makes two writes in a fixed order, the mask to address 31 and then the value to
    // address 17, so call i owns entries 2i and 2i + 1.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(log[2 * i].addr, 31);
        EXPECT_EQ(log[2 * i].payload, Sim::Le16(cases[i].mask));
        EXPECT_EQ(log[2 * i + 1].addr, 17);
        EXPECT_EQ(log[2 * i + 1].payload, Sim::Le16(cases[i].sent));
    }
    EXPECT_EQ(unit.Word(7, 17), 0xFAC5);
    EXPECT_EQ(expected, 0xFAC5);

    // Selectors outside 0 to 2 are refused before anything is sent, so the log stays at six.
    EXPECT_FALSE(aux->SetControlNibble(3, 1));
    EXPECT_FALSE(aux->SetControlNibble(-1, 1));
    EXPECT_EQ(unit.Log().Size(), 6u);
}

}  // namespace
}  // namespace Nyx::Testing
