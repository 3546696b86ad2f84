// The file table: read from the unit, written back byte by byte, and printed.

#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <sstream>

#include "FileSystemWorld.h"
#include "nyx/device/FileSystemTableViewer.h"
#include "nyx/device/FileSystemTableWriter.h"

namespace Nyx::Testing {
namespace {

using Sim::Bytes;
using Sim::Fault;
using Sim::FileEntry;

using TableOnUnit = FileSystemWorld;

// Plants a three-slot table with an unused middle slot, then checks both what the reader decodes
// and which requests it sent. The unused slot still counts, so the count is 3 and slot 1 reads as
// type 0.
TEST_F(TableOnUnit, ReaderTakesTheTableAfterTheMagicNumber) {
    Sim::WriteFileTable(unit,
                        {{3, 0x12345, 23, true, "PHSCLR"}, {}, {15, 1024, 12, false, "userfile1"}});
    unit.Log().Clear();
    const FileSystemTable t = FileSystemTableReader(sys).Read();
    ASSERT_TRUE(t.IsValid());
    EXPECT_EQ(t.GetCount(), 3);
    EXPECT_EQ(t[0].GetType(), 3);
    EXPECT_TRUE(t[0].IsDefault());
    EXPECT_EQ(t[0].GetAddress(), 0x12345u);
    EXPECT_EQ(t[0].GetLength(), 23u);
    EXPECT_EQ(t[0].GetName(), Name8("PHSCLR"));
    EXPECT_EQ(t[1].GetType(), 0);
    // Nine characters went in and eight come back, because a stored name has room for eight.
    EXPECT_EQ(t[2].GetName(), "userfile");

    const auto magic = Sent(7);
    ASSERT_EQ(magic.size(), 1u);
    EXPECT_TRUE(magic[0].read);
    EXPECT_EQ(magic[0].addr, 0);
    EXPECT_EQ(magic[0].len, 2);
    const auto chunks = Sent(2);
    // Three entries would fit in the first chunk (8 header bytes + 3 * 15 = 53), yet the whole
    // 512-byte area is read: eight chunks of 64, from 512 up to the last at 960.
    ASSERT_EQ(chunks.size(), 8u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].addr, 512 + 64 * i);
        EXPECT_EQ(chunks[i].len, 64);
    }
    EXPECT_LT(magic[0].seq, chunks[0].seq);
}

// Whatever goes wrong, the reader gives an empty, invalid table; a magic number that is not
// exactly the 2 bytes of a good reply is never compared with the stored one.
TEST_F(TableOnUnit, ReaderRefusesDoubtfulTables) {
    UseShortTimeouts();
    struct Case {
        const char* what;
        std::function<void(Sim::Unit&)> arrange;
        // Whether the reader gets as far as the EEPROM. Without a good magic number it must stop
        // before the first chunk; the other cases can only be found out from the table itself.
        bool eepromRead;
    } cases[] = {
        {"magic refused", [](Sim::Unit& u) { u.Inject(Fault::Refused().At(7, 0)); }, false},
        {"magic with error flag", [](Sim::Unit& u) { u.Inject(Fault::ErrorFlag().At(7, 0)); },
         false},
        {"magic of one byte", [](Sim::Unit& u) { u.Inject(Fault::Truncated(1).At(7, 0)); }, false},
        {"magic unanswered", [](Sim::Unit& u) { u.Inject(Fault::NoReply().At(7, 0)); }, false},
        {"table of another unit", [](Sim::Unit& u) { u.SetMagic(Sim::Board::Synthesiser, 0x7B06); },
         true},
        {"unknown version",
         [](Sim::Unit& u) {
             Sim::EepromWrite(u, 0, 512, Sim::FileTableBytes(u.Config().synthesiserMagic, {}, 2));
         },
         true},
        {"chunk lost", [](Sim::Unit& u) { u.Inject(Sim::AtEepromChunk(Fault::BadCrc(), 0, 576)); },
         true},
        {"chunk short",
         [](Sim::Unit& u) { u.Inject(Sim::AtEepromChunk(Fault::Truncated(10), 0, 1024 - 64)); },
         true},
    };
    for (const Case& c : cases) {
        Sim::InstallEeprom(unit);
        unit.SetMagic(Sim::Board::Synthesiser, Sim::Magic::Nyx4);
        Sim::WriteFileTable(unit, {{1, 2048, 100, false, "comp"}});
        unit.ClearFaults();
        // Runs last, on a unit just given a good table. For "table of another unit" the order
        // matters: the unit's number changes only after the table was written with the old one, so
        // the two disagree.
        c.arrange(unit);
        unit.Log().Clear();
        const FileSystemTable t = FileSystemTableReader(sys).Read();
        EXPECT_FALSE(t.IsValid()) << c.what;
        EXPECT_EQ(t.GetCount(), 0) << c.what;
        EXPECT_EQ(!Sent(2).empty(), c.eepromRead) << c.what;
    }
    sys.SetSynthesiser(NyxSynthesiser());
    unit.Log().Clear();
    EXPECT_FALSE(FileSystemTableReader(sys).Read().IsValid());
    // Without an identified synthesiser not even the magic number is asked for.
    EXPECT_EQ(unit.Log().Size(), 0u);
}

TEST_F(TableOnUnit, WriterStoresTheTableByteForByte) {
    const Bytes magic = Sim::Le16(unit.Config().synthesiserMagic);
    // An entry takes 15 bytes: type, with the top bit set for a default entry (3 becomes 0x83),
    // address and length in three bytes each, lowest first (0x12345 becomes 45 23 01), then eight
    // name bytes, filled up with zeros or cut.
    struct Case {
        const char* what;
        std::vector<FileSystemTableEntry> slots;
        Bytes entries;  // after the 8 header bytes
    } cases[] = {
        {"one entry (23 bytes)",
         {FileSystemTableEntry(3, 0x12345, 23, true, "PHSCLR")},
         {0x83, 0x45, 0x23, 0x01, 23, 0, 0, 'P', 'H', 'S', 'C', 'L', 'R', 0, 0}},
        {"name of 10 characters",
         {FileSystemTableEntry(15, 0x400, 0x10203, false, "ABCDEFGHIJ")},
         {0x0F, 0x00, 0x04, 0x00, 0x03, 0x02, 0x01, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}},
        {"empty table", {}, {}},
    };
    for (const Case& c : cases) {
        // The filler differs from what an erased or zeroed area would hold, and wipes the previous
        // case, so a byte written too far shows up.
        Sim::EepromWrite(unit, 0, 512, Bytes(512, 0xEE));
        FileSystemTable table;
        for (std::size_t i = 0; i < c.slots.size(); ++i)
            table[static_cast<unsigned>(i)] = c.slots[i];
        // The slots were assigned directly, so the count is brought up to date before the writer
        // puts it in the header.
        table.Recount();
        unit.Log().Clear();
        ASSERT_TRUE(FileSystemTableWriter(sys, table).Write()) << c.what;

        Bytes expected = magic;
        expected.push_back(static_cast<uint8_t>(c.slots.size()));
        expected.insert(expected.end(), {0x01, 0xFF, 0xFF, 0xFF, 0xFF});
        expected.insert(expected.end(), c.entries.begin(), c.entries.end());
        EXPECT_EQ(Sim::EepromRead(unit, 0, 512, expected.size()), expected) << c.what;
        // Nothing past the last entry is touched.
        EXPECT_EQ(Sim::EepromRead(unit, 0, 512 + static_cast<uint32_t>(expected.size()), 1),
                  Bytes{0xEE});
        // Adding up the payloads also catches writes outside the range compared above: 23 bytes
        // for one entry, 8 for the empty table.
        std::size_t written = 0;
        for (const auto& r : Sent(2)) written += r.payload.size();
        EXPECT_EQ(written, expected.size()) << c.what;
        EXPECT_EQ(Held().GetCount(), c.slots.size()) << c.what;
    }
    // The last case wrote an empty table, so the entry held from the case before must be gone.
    EXPECT_EQ(Held()[0].GetType(), 0);
}

TEST_F(TableOnUnit, FailedTableWriteLeavesTheHeldTable) {
    Install({{1, 2048, 100, false, "comp"}});
    FileSystemTable changed = Held();
    // Emptying the only slot makes the two tables easy to tell apart: the held one must keep count
    // 1 and type 1 after each failure.
    changed[0] = FileSystemTableEntry();
    changed.Recount();

    const Fault faults[] = {Sim::AtEepromChunk(Fault::BadCrc(), 0, 512),
                            Fault::ErrorFlag().At(7, 0)};
    for (const Fault& f : faults) {
        unit.Inject(f);
        EXPECT_FALSE(FileSystemTableWriter(sys, changed).Write());
        EXPECT_EQ(Held().GetCount(), 1);
        EXPECT_EQ(Held()[0].GetType(), 1);
    }
    sys.SetSynthesiser(NyxSynthesiser());
    unit.Log().Clear();
    EXPECT_FALSE(FileSystemTableWriter(sys, changed).Write());
    EXPECT_EQ(unit.Log().Size(), 0u);
}

TEST_F(TableOnUnit, ViewerPrintsOneLinePerSlotBelowTheCount) {
    Install({{1, 0x400, 100, false, "comp"}, {}, {}, {}, {3, 0x12345, 23, true, "PHSCLR"}});
    const FileSystemTableViewer viewer(sys);
    EXPECT_TRUE(viewer.IsValid());
    EXPECT_EQ(viewer.GetCount(), 5);
    // An index outside the table, above or below, gives an empty entry.
    EXPECT_EQ(viewer.GetEntry(40).GetType(), 0);
    EXPECT_EQ(viewer.GetEntry(-1).GetType(), 0);
    EXPECT_EQ(viewer.GetEntry(4).GetAddress(), 0x12345u);

    std::ostringstream os;
    // Hex and an odd fill character are set beforehand to show that the viewer brings its own
    // formatting: lengths still print in decimal with zeros (100 as 000100), and the 255 that
    // follows still prints as ff, so the caller's base survives.
    os << std::hex << std::setfill('#');
    os << viewer << 255;
    // Names print at their full eight characters, NULs included. They are appended as counted
    // strings, since a literal would end at its first NUL.
    const std::string nul8(8, '\0');
    const std::string expected =
        std::string("FST[00]  : Type  1 Addr: 0x00400 Len: 000100 Name: comp") +
        std::string(4, '\0') + "\n" + "FST[01]  : Type  0 Addr: 0x00000 Len: 000000 Name: " + nul8 +
        "\n" + "FST[02]  : Type  0 Addr: 0x00000 Len: 000000 Name: " + nul8 + "\n" +
        "FST[03]  : Type  0 Addr: 0x00000 Len: 000000 Name: " + nul8 + "\n" +
        "FST[04]* : Type  3 Addr: 0x12345 Len: 000023 Name: PHSCLR" + std::string(2, '\0') + "\n" +
        "ff";
    EXPECT_EQ(os.str(), expected);
}

}  // namespace
}  // namespace Nyx::Testing
