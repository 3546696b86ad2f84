// DDS scripts: the byte form of each write, and scripts stored on the unit's file system as it
// decodes them.

#include <gtest/gtest.h>

#include <type_traits>

#include "SignalPathWorld.h"
#include "nyx/device/DDSScript.h"
#include "nyx/device/FileSystemManager.h"
#include "unitsim/Eeprom.h"

namespace Nyx::Testing {
namespace {

using R = DDSScriptRegister;
using Sim::DdsWrite;

// An empty bytes list means the write has no byte form, which is how an unknown register shows
// itself.
struct BytesCase {
    const char* name;
    R write;
    std::vector<uint8_t> bytes;
};

// Byte 0 is the register number and the data follows in the order given. Both cutting and filling
// happen at the end: CSR keeps 0xF6 and drops 0x00, while two bytes for the four-byte CFTW0 become
// 0x12340000, not 0x00001234. A register of width 0, such as REG64, gives its number alone.
TEST(DDSScriptRegisterTest, DataIsCutOrZeroFilledToTheRegistersWidth) {
    const BytesCase cases[] = {
        {"CsrCut", R(R::CSR, {0xF6, 0x00}), {0x00, 0xF6}},
        {"Cftw0Filled", R(R::CFTW0, {0x12, 0x34}), {0x04, 0x12, 0x34, 0x00, 0x00}},
        {"Fr1Exact", R(R::FR1, {1, 2, 3}), {0x01, 1, 2, 3}},
        {"Cw15Empty", R(R::CW15), {24, 0, 0, 0, 0}},
        {"Reg64DropsData", R(R::REG64, {9, 9}), {0x40}},
        {"UnknownHasNoForm", R(static_cast<R::Name>(30), {1}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.write.GetBytes(), c.bytes) << c.name;
}

// Append returns the number of data bytes held after the call. The third byte goes to a after both
// copies were taken, so b and c must still show a filled 0 in that place; shared storage would
// show 0x33.
TEST(DDSScriptRegisterTest, AppendCountsAndCopiesAreDeep) {
    R a(R::ACR);
    EXPECT_EQ(a.Append(0x11), 1u);
    EXPECT_EQ(a.Append(0x22), 2u);
    R b(a);
    R c(R::CSR);
    c = a;
    a.Append(0x33);
    R& same = c;
    c = same;  // assignment to itself keeps the write
    EXPECT_EQ(b.GetBytes(), (std::vector<uint8_t>{6, 0x11, 0x22, 0}));
    EXPECT_EQ(c.GetBytes(), b.GetBytes());
    EXPECT_EQ(a.GetBytes(), (std::vector<uint8_t>{6, 0x11, 0x22, 0x33}));
    EXPECT_EQ(R::Width(R::CW7), 4);
    EXPECT_EQ(R::Width(static_cast<R::Name>(200)), -1);
}

// The download keeps a reference to the script: a temporary would be gone before Store reads it.
static_assert(!std::is_constructible<DDSScriptDownload, NyxSystem&, DDSScript&&>::value,
              "a download must not be built on a temporary script");
static_assert(std::is_constructible<DDSScriptDownload, NyxSystem&, const DDSScript&>::value);

class DDSScriptStoreTest : public SignalPathWorld {};

// Follows one script the whole way: stored by the kit, read back as raw bytes, decoded by the unit
// and then run from its slot.
TEST_F(DDSScriptStoreTest, StoredScriptHasTheBodyTheUnitDecodesAndRuns) {
    const DDSScript script = {R(R::FR2, {0x10, 0x00}), R(R::REG64)};
    DDSScriptDownload download(sys, script);
    const int slot = download.Store("PHSCLR", false);
    ASSERT_EQ(slot, 0);

    const auto table = Sim::ReadFileTable(unit);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].type, 3);
    EXPECT_FALSE(table[0].isDefault);
    EXPECT_EQ(table[0].name, Name8("PHSCLR"));
    EXPECT_EQ(table[0].length, 6u);  // the magic number and 4 body bytes
    // The two bytes skipped are the magic number. The body is the writes joined without
    // separators: 0x02 0x10 0x00 for FR2, then 0x40 for REG64. The unit can split it again only
    // because each register has a fixed width.
    EXPECT_EQ(Sim::EepromRead(unit, 0, table[0].address + 2, 4),
              (Sim::Bytes{0x02, 0x10, 0x00, 0x40}));
    EXPECT_EQ(Sim::StoredScript(unit, "PHSCLR"),
              (std::vector<DdsWrite>{{Sim::Dds::FR2, {0x10, 0x00}}, {Sim::Dds::REG64, {}}}));
    // The kit's own table now holds it too.
    EXPECT_EQ(Held()[0].GetType(), 3);

    // The slot that Store returned is the handle for running the file, so no lookup by name is
    // needed here.
    ASSERT_TRUE(FileSystemManager(sys).Execute(slot));
    const auto runs = Sim::ScriptRuns(unit);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].slot, 0);
    EXPECT_TRUE(runs[0].decoded);
    EXPECT_EQ(runs[0].writes, *Sim::StoredScript(unit, "PHSCLR"));
}

// Store does not look for an existing file of the same name. A caller that wants to replace a
// script has to remove the old one first.
TEST_F(DDSScriptStoreTest, SameNameTwiceGivesTwoFilesAndDefaultFlagIsKept) {
    const DDSScript script = {R(R::CSR, {0x16})};
    DDSScriptDownload download(sys, script);
    EXPECT_EQ(download.Store("twice", true), 0);
    EXPECT_EQ(download.Store("twice", false), 1);
    const auto table = Sim::ReadFileTable(unit);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].name, table[1].name);
    EXPECT_NE(table[0].address, table[1].address);
    EXPECT_TRUE(table[0].isDefault);
    EXPECT_FALSE(table[1].isDefault);
}

// The first write is valid and the second is not, so the whole script has to be checked before the
// first byte goes out.
TEST_F(DDSScriptStoreTest, ScriptWithAnUnknownRegisterIsRefusedAndNothingIsWritten) {
    const DDSScript script = {R(R::CSR, {0x16}), R(static_cast<R::Name>(40), {1, 2})};
    EXPECT_EQ(DDSScriptDownload(sys, script).Store("bad", false), -1);
    EXPECT_EQ(EepromWrites(), 0u);
    // The width table is not changed by the attempt.
    EXPECT_EQ(R::Width(static_cast<R::Name>(40)), -1);
    EXPECT_TRUE(Sim::ReadFileTable(unit).empty());
}

// The big file starts at 0x1FC00 and its 1024 bytes end at 0x1FFFF, the last address of the area.
TEST_F(DDSScriptStoreTest, FailsWithoutRoomOrWithoutSynthesiser) {
    // A file filling the whole area leaves no room.
    InstallTable({{15, 1024, 0x1FFFF - 1024 + 1, false, "big"}});
    const DDSScript script = {R(R::FR2, {0x20, 0x00}), R(R::REG64)};
    EXPECT_EQ(DDSScriptDownload(sys, script).Store("APHSCLRE", false), -1);
    EXPECT_EQ(EepromWrites(), 0u);

    // Without a valid synthesiser even the reads are left out, so the log must hold no request of
    // any kind.
    Invalidate();
    EXPECT_EQ(DDSScriptDownload(sys, script).Store("APHSCLRE", false), -1);
    EXPECT_TRUE(unit.Log().Snapshot().empty());
}

}  // namespace
}  // namespace Nyx::Testing
