// The synthesiser's compensation memory, its mode register and the tone table.
#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "unitsim/Compensation.h"
#include "unitsim/Unit.h"

using namespace Nyx::Sim;
using simtest::Ask;
using simtest::AskHdr;

namespace {

// Consecutive bytes make every position in a cell distinct, so a shifted or swapped cell cannot
// pass; the cast wraps the sum at 256.
Bytes Cell(uint8_t seed) {
    Bytes b(8);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

TEST(UnitSimCompensation, CellsLandWhereTheTableLayoutPutsThem) {
    Unit unit;
    Bytes eight;
    for (uint8_t i = 0; i < 8; ++i) {
        const Bytes c = Cell(static_cast<uint8_t>(i * 8));
        eight.insert(eight.end(), c.begin(), c.end());
    }
    // Global cells are 8 bytes each, so address 64 is cell 8, and the 64-byte payload fills eight
    // cells in one request.
    Ask(unit, Compensation::Fc, false, 64, 0, eight);  // global cells 8-15
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(CompensationCell(unit, 0, 8 + i), Cell(i * 8));
    // Channel 3, index 5: beside the other channels' cells of that index.
    Ask(unit, Compensation::Fc, false, 5 * 32 + 2 * 8, 0, Cell(0xA0));
    // Channel cells are interleaved, 32 bytes per index and 8 per channel: 5 * 32 + (3 - 1) * 8 =
    // 176.
    EXPECT_EQ(CompensationCell(unit, 3, 5), Cell(0xA0));
    EXPECT_EQ(Ask(unit, Compensation::Fc, true, 5 * 32 + 16, 8), Cell(0xA0));
}

TEST(UnitSimCompensation, RefusesAccessesTheMemoryCannotTakeAsOne) {
    Unit unit;
    struct Case {
        const char* what;
        bool read;
        uint16_t addr;
        std::size_t n;
    } const cases[] = {{"a read longer than 64 bytes", true, 0, 72},
                       {"a write past the top address", false, 0xFFF8, 16},
                       {"a read past the top address", true, 0xFFF8, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes payload = c.read ? Bytes{} : Bytes(c.n, 0x11);
        // A read gives its size in the length field and has no payload; a write passes 0 here and
        // its payload sets the size.
        const auto len = static_cast<uint16_t>(c.read ? c.n : 0);
        EXPECT_EQ(AskHdr(unit, Compensation::Fc, c.read, c.addr, len, payload) & Flag::Refused,
                  Flag::Refused);
    }
    // A refused write must store nothing, not even the 8 bytes from 0xFFF8 that would still have
    // fitted below 0x10000.
    EXPECT_EQ(CompensationMemory(unit, 0xFFF8, 8), Bytes(8, 0));
}

// Bit 0x100 of register 69 is the firmware's: it follows the model and revision, and the
// host's mode writes (0 globally, 0x000F under a channel mask) never clear it.
TEST(UnitSimCompensation, ModeRegisterCarriesTheModelsChannelSupport) {
    struct Case {
        uint16_t magic, revision;
        bool support;
    } const cases[] = {{Magic::Nyx4, 73, true},  {Magic::Nyx4, 72, false},
                       {Magic::Nyx4b, 68, true}, {Magic::Nyx4c, 0, true},
                       {Magic::Nyx1, 999, false}, {Magic::NyxS, 79, false}};
    // The rows for revisions 73 and 72 sit on either side of the limit for Nyx4, while Nyx1 has no
    // support even at revision 999.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.magic);
        Unit unit;
        unit.SetMagic(Board::Synthesiser, c.magic);
        Firmware fw;
        fw.revision = c.revision;
        unit.SetFirmware(Board::Synthesiser, fw);
        // Register 31 holds the channel mask. With only bit 2 set there, writing 0x000F to the
        // mode register changes just that bit, giving 0x0004.
        Ask(unit, 7, false, 31, 0, Le16(1 << 2));
        Ask(unit, 7, false, Compensation::ModeRegister, 0, Le16(0x000F));
        const uint16_t support = c.support ? Compensation::ChannelSupport : 0;
        EXPECT_EQ(Ask(unit, 7, true, Compensation::ModeRegister, 2), Le16(support | 0x0004));
        // A wider read covering the register carries the bit too.
        EXPECT_EQ(Ask(unit, 7, true, 68, 4), (Bytes{0, 0, 0x04, static_cast<uint8_t>(support >> 8)}));
        // The helper returns the mode the host has set, without the support bit that a register
        // read adds.
        EXPECT_EQ(CompensationMode(unit), 0x0004);
        // The mask from above still applies, so this zero clears bit 2 and the next read shows the
        // support bit alone.
        Ask(unit, 7, false, Compensation::ModeRegister, 0, Le16(0));
        EXPECT_EQ(Ask(unit, 7, true, Compensation::ModeRegister, 2), Le16(support));
    }
}

TEST(UnitSimTones, RegisterTwentyFiveCommitsTheStagedEntry) {
    Unit unit;
    // The two patterns share no byte value: a runs from 0 to 31 and b from 255 down to 224, so
    // mixed-up entries cannot match.
    Bytes a(32), b(32);
    for (std::size_t i = 0; i < 32; ++i) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = static_cast<uint8_t>(0xFF - i);
    }
    Ask(unit, 7, false, Tones::StagingRegister, 0, a);
    EXPECT_EQ(ToneEntry(unit, 7), Bytes(32, 0));  // staged, not yet committed
    // The value written to the commit register is the index of the table entry that receives the
    // staged bytes.
    Ask(unit, 7, false, Tones::CommitRegister, 0, Le16(7));
    // Staging new bytes after the commit shows that entry 7 holds a copy and does not follow the
    // staging area.
    Ask(unit, 7, false, Tones::StagingRegister, 0, b);
    Ask(unit, 7, false, Tones::CommitRegister, 0, Le16(255));
    EXPECT_EQ(ToneEntry(unit, 7), a);
    EXPECT_EQ(ToneEntry(unit, 255), b);
    EXPECT_EQ(ToneEntry(unit, 8), Bytes(32, 0));
}

}  // namespace
