// Registers at their real width, the control word, the write mask, bits that clear themselves
// and measurement blocks.
#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "unitsim/Registers.h"
#include "unitsim/Unit.h"

using namespace Nyx::Sim;
using namespace std::chrono_literals;
using simtest::Ask;

namespace {

// Two neighbouring 16-bit registers written one at a time never overwrite each other, and a
// LEN 4 read covers both.
TEST(UnitSimRegisters, SixteenBitRegistersKeepNeighboursApart) {
    struct Case {
        int fc;
        uint16_t reg;
    } const cases[] = {{0, 1}, {15, 0}, {33, (2 << 8) + 1}, {7, 74}, {17, 49}, {8, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fc);
        Unit unit;
        Ask(unit, c.fc, false, c.reg, 0, Le16(0x1234));
        Ask(unit, c.fc, false, static_cast<uint16_t>(c.reg + 1), 0, Le16(0x5678));
        EXPECT_EQ(Ask(unit, c.fc, true, c.reg, 2), Le16(0x1234));
        EXPECT_EQ(Ask(unit, c.fc, true, c.reg, 4), (Bytes{0x34, 0x12, 0x78, 0x56}));
        EXPECT_EQ(unit.Word(c.fc, c.reg + 1), 0x5678);
    }
}

TEST(UnitSimRegisters, ControlWordChangesOnlyTheMaskedBits) {
    Unit unit;
    struct Step {
        uint16_t mask, value, word;
    } const steps[] = {
        {0x0F00, 0x0500, 0x0500},  // auxiliary selector
        {0x0004, 0xFFFF, 0x0504},  // one amplitude-source bit
        {0x0001, 0x0001, 0x0505},  // bit 0
        {0x0030, 0x0010, 0x0515},  // bits 4, 5
        {0x0F00, 0x0000, 0x0015},
    };
    for (const auto& s : steps) {
        Ask(unit, Control::Fc, false, s.mask, 0, Le16(s.value));
        EXPECT_EQ(Ask(unit, Control::Fc, true, Control::Word, 2), Le16(s.word)) << s.mask;
    }
    EXPECT_EQ(ControlWord(unit), 0x0015);
}

// Register 31 masks the next synthesiser register write, and only that one.
TEST(UnitSimRegisters, WriteMaskAppliesToTheNextSynthesiserWrite) {
    Unit unit;
    Ask(unit, 7, false, 17, 0, Le16(0xABCD));
    Ask(unit, 7, false, 31, 0, Le16(0x00F0));
    Ask(unit, 7, true, 17, 2);                  // a read does not use it up
    Ask(unit, 17, false, 17, 0, Le16(0x0000));  // nor a controller write
    Ask(unit, 7, false, 17, 0, Le16(0x0050));
    EXPECT_EQ(unit.Word(7, 17), 0xAB5D);
    Ask(unit, 7, false, 17, 0, Le16(0x1111));
    EXPECT_EQ(unit.Word(7, 17), 0x1111);

    // A masked multi-register write keeps the unmasked bits of every register it covers.
    Ask(unit, 7, false, 74, 0, Bytes{0xFF, 0xFF, 0xFF, 0xFF});
    Ask(unit, 7, false, 31, 0, Le16(0x000F));
    Ask(unit, 7, false, 74, 0, Bytes{0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(unit.Word(7, 74), 0xFFF0);
    EXPECT_EQ(unit.Word(7, 75), 0xFFF0);
}

TEST(UnitSimRegisters, SelfClearingBitsClearAfterTheirDelay) {
    Unit unit;
    auto status = [&] { return ReadLe(Ask(unit, Control::Fc, true, Control::Word, 2), 0, 2); };

    // By default the unit is done by the time the host looks again.
    Ask(unit, Control::Fc, false, Control::Diagnostics, 0, Le16(Control::Diagnostics));
    EXPECT_EQ(status(), 0u);

    SetSelfClearing(unit, Control::Fc, Control::Word, Control::Diagnostics, 10ms);
    Ask(unit, Control::Fc, false, 0x8001, 0, Le16(0x8001));
    EXPECT_EQ(status(), 0x8001u);
    unit.Advance(9ms);
    EXPECT_EQ(status(), 0x8001u);
    unit.Advance(1ms);
    EXPECT_EQ(status(), 0x0001u);  // only the self-clearing bit went

    // The fault: the unit never finishes.
    SetSelfClearing(unit, Control::Fc, Control::Word, Control::Auxiliary, 1ms, true);
    Ask(unit, Control::Fc, false, Control::Auxiliary, 0, Le16(Control::Auxiliary));
    unit.Advance(1s);
    EXPECT_EQ(status(), 0x4001u);

    // Any register's bits can clear themselves.
    SetSelfClearing(unit, 7, 71, 0x0002, 5ms);
    Ask(unit, 7, false, 71, 0, Le16(0x0003));
    unit.Advance(5ms);
    EXPECT_EQ(unit.Word(7, 71), 0x0001);
}

TEST(UnitSimRegisters, MeasurementBlocksKeepTheirResults) {
    Unit unit;
    MeasurementBlock a{};
    a[0] = MeasurementWord(0x0FFF);
    a[3] = MeasurementWord(0x0123, true);
    SetMeasurement(unit, Measure::BlockA, a);
    // The host's set-up write goes to the measurement code but never over a result.
    Ask(unit, Measure::BlockA, false, 0, 0, Le16(3034));
    const Bytes words = Ask(unit, Measure::BlockA, true, 0, 16);
    EXPECT_EQ(ReadLe(words, 0, 2), 0x0FFFu);
    EXPECT_EQ(ReadLe(words, 6, 2), 0x8123u);
    EXPECT_EQ(ReadLe(MeasurementSetup(unit, Measure::BlockA), 0, 2), 3034u);
    EXPECT_EQ(Ask(unit, Measure::BlockB, true, 0, 16), Bytes(16, 0));

    SetReadback32(unit, 224, 75536);
    EXPECT_EQ(Ask(unit, 7, true, 224, 4), (Bytes{0x10, 0x27, 0x01, 0x00}));
}

TEST(UnitSimRegisters, RegisterHooksSeeTheNewValue) {
    Unit unit;
    std::vector<uint16_t> seen;
    OnRegisterWrite(unit, 17, 53, [&seen](UnitState& s, uint32_t, uint16_t v) {
        seen.push_back(v);
        s.Space(17).SetWord(54, 1);  // e.g. playing
    });
    Ask(unit, 17, false, 52, 0, Bytes{1, 0, 4, 0});  // registers 52 and 53
    EXPECT_EQ(seen, std::vector<uint16_t>{4});
    EXPECT_EQ(unit.Word(17, 54), 1);
}

}  // namespace
