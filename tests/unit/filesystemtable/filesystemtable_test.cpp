/*
 * Checks FileSystemTable and its entries: parsing the raw EEPROM bytes, value semantics, lookup by
 * name and the search for free space. Parse tests build their input with TableBytes, while the
 * space tests mostly fill slots in memory through TableOf. The rule running through them is that
 * the count bounds what lookups and space checks consider, and that assigning to a slot does not
 * change it. Recount must therefore follow edits made in memory before those lookups see them.
 */
#include "nyx/device/FileSystemTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Nyx::FileSystemTable;
using Nyx::FileSystemTableEntry;
using Bytes = std::vector<std::uint8_t>;

// The table as the EEPROM holds it: magic, count, version, 4 reserved bytes, 15-byte entries.
struct RawEntry {
    // Bit 7 marks a default entry and the low four bits carry the type.
    std::uint8_t typeByte;
    std::uint32_t address;
    std::uint32_t length;
    Bytes name;  // up to 8 bytes, NUL-padded
};

// The count byte is taken as given and not derived from the entries, so a case can claim more
// entries than it supplies.
Bytes TableBytes(std::uint8_t count, std::uint8_t version, const std::vector<RawEntry>& entries) {
    Bytes b{0x04, 0x7B, count, version, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const RawEntry& e : entries) {
        b.push_back(e.typeByte);
        // Address and length are three bytes each, lowest byte first, so 0x012345 is written as 45
        // 23 01.
        for (int i = 0; i < 3; ++i) b.push_back(static_cast<std::uint8_t>(e.address >> (8 * i)));
        for (int i = 0; i < 3; ++i) b.push_back(static_cast<std::uint8_t>(e.length >> (8 * i)));
        Bytes name = e.name;
        // Pads a short name with NULs, and would also cut a longer one to 8 bytes, which keeps the
        // entry at 15 bytes.
        name.resize(8, 0);
        b.insert(b.end(), name.begin(), name.end());
    }
    return b;
}

Bytes Name(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A type 3 entry with a fixed length of 25, for cases where the length does not matter.
RawEntry Script(std::uint32_t address, const std::string& name) {
    return {0x03, address, 25, Name(name)};
}

// A table holding the given (address, length) files in slots 0, 1, ... (type 15), counted.
FileSystemTable TableOf(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& files) {
    FileSystemTable t;
    unsigned slot = 0;
    // Files take slots in the order given, not by address, which lets a case put a later address
    // in a lower slot.
    for (const auto& f : files) t[slot++] = FileSystemTableEntry(15, f.first, f.second, false, "f");
    // Without this the count would stay 0 and the space checks would ignore the files just stored.
    t.Recount();
    return t;
}

TEST(FileSystemTableParse, HeaderRules) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool accepted;
        unsigned count;
    };
    // The 33 entries share one address, so acceptance also shows that Parse does not refuse
    // overlapping files.
    std::vector<RawEntry> full(33, Script(1024, "s"));
    // A count of 40 is cut to 33 before the size is checked: 33 entries are enough for it and 32
    // are not. Versions 0, 1 and 255 pass, while 2 is refused.
    const Case cases[] = {
        {"count 0", TableBytes(0, 1, {}), true, 0},
        {"version 0", TableBytes(1, 0, {Script(1024, "a")}), true, 1},
        {"version 1", TableBytes(1, 1, {Script(1024, "a")}), true, 1},
        {"version 255", TableBytes(1, 255, {Script(1024, "a")}), true, 1},
        {"version 2", TableBytes(1, 2, {Script(1024, "a")}), false, 0},
        {"count above 33 reads 33 entries", TableBytes(40, 1, full), true, 33},
        {"shorter than the header", Bytes{0x04, 0x7B, 0x00, 0x01, 0xFF}, false, 0},
        {"fewer entries than the count", TableBytes(2, 1, {Script(1024, "a")}), false, 0},
        {"count above 33 with only 32 entries",
         TableBytes(40, 1, std::vector<RawEntry>(32, Script(1024, "s"))), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileSystemTable t;
        EXPECT_EQ(t.Parse(c.bytes), c.accepted);
        EXPECT_EQ(t.IsValid(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(t.GetCount(), c.count);
        } else {
            EXPECT_EQ(t[0].GetType(), 0) << "a refused table touches no slot";
        }
    }
}

TEST(FileSystemTableParse, EntryFields) {
    struct Case {
        std::uint8_t typeByte;
        std::uint8_t type;
        bool isDefault;
    };
    // The type is the low four bits, but the values 4, 5 and 14 tried here come back as 0. For
    // example 0x93 gives type 3 with the default bit set, 0x84 gives type 0 and still default, and
    // 0x72 gives type 2 because bits 4 to 6 are ignored.
    const Case cases[] = {
        {0x93, 3, true},  {0x84, 0, true},  {0x8F, 15, true}, {0x01, 1, false},
        {0x72, 2, false}, {0x05, 0, false}, {0x0E, 0, false}, {0x00, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.typeByte));
        FileSystemTable t;
        ASSERT_TRUE(t.Parse(TableBytes(1, 1, {{c.typeByte, 0x012345, 0x0A0B0C, Name("x")}})));
        EXPECT_EQ(t[0].GetType(), c.type);
        EXPECT_EQ(t[0].IsDefault(), c.isDefault);
        EXPECT_EQ(t[0].GetAddress(), 0x012345u);
        EXPECT_EQ(t[0].GetLength(), 0x0A0B0Cu);
    }
}

TEST(FileSystemTableParse, NameBytes) {
    struct Case {
        Bytes raw;
        std::string name;
    };
    // Bytes outside the printable ASCII range turn into spaces: 0x01, 0xA0 and 0x7F do, while 0x7E
    // stays a tilde. The first NUL ends the text and what follows it is zeroed, so A, NUL, B
    // leaves just A. The string keeps its 8 characters, NULs included, which is why the expected
    // values give an explicit length.
    const Case cases[] = {
        {{0x41, 0x42, 0x01, 0x43, 0x00, 0x00, 0x00, 0x00}, std::string("AB C\0\0\0\0", 8)},
        {{0x41, 0xA0, 0x7F, 0x7E, 0x20, 0x42, 0x43, 0x44}, "A  ~ BCD"},
        {{0x41, 0x00, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}, std::string("A\0\0\0\0\0\0\0", 8)},
        {Name("pacc_clr"), "pacc_clr"},
        {Name(""), std::string(8, '\0')},
    };
    for (const Case& c : cases) {
        FileSystemTable t;
        ASSERT_TRUE(t.Parse(TableBytes(1, 1, {{0x03, 1024, 10, c.raw}})));
        EXPECT_EQ(t[0].GetName(), c.name);
        EXPECT_EQ(t[0].GetName().size(), 8u);
    }
}

TEST(FileSystemTableParse, SlotsAboveTheCountKeepWhatTheyHeld) {
    FileSystemTable t;
    ASSERT_TRUE(
        t.Parse(TableBytes(3, 1, {Script(1024, "a"), Script(2048, "b"), Script(4096, "c")})));
    ASSERT_TRUE(t.Parse(TableBytes(1, 1, {Script(8192, "d")})));
    EXPECT_EQ(t.GetCount(), 1);
    EXPECT_EQ(t[0].GetAddress(), 8192u);
    // The second parse wrote slot 0 alone, so slot 2 still holds the entry from the first parse
    // although the count is now 1.
    EXPECT_EQ(t[2].GetAddress(), 4096u);
}

TEST(FileSystemTableEntryValues, TypeIsKeptToFourBits) {
    // 0x13 keeps its low four bits and becomes 3; 0x80 becomes 0, and its top bit is not read as
    // the default flag, which is a separate argument here.
    EXPECT_EQ(FileSystemTableEntry(0x13, 0, 0, false).GetType(), 3);
    EXPECT_EQ(FileSystemTableEntry(0x80, 0, 0, true).GetType(), 0);
    const FileSystemTableEntry e(15, 0x400, 12, true, "user");
    EXPECT_EQ(e.GetType(), 15);
    EXPECT_TRUE(e.IsDefault());
    EXPECT_EQ(e.GetName(), "user");
    const FileSystemTableEntry empty;
    EXPECT_EQ(empty.GetType(), 0);
    EXPECT_FALSE(empty.IsDefault());
    EXPECT_EQ(empty.GetName(), "");
}

TEST(FileSystemTableValues, IndexBeyondTheSlotsIsAnEmptyEntry) {
    FileSystemTable t;
    // Valid indexes run from 0 to 32. A write beyond them is accepted but leaves no trace, as the
    // next read shows.
    t[40] = FileSystemTableEntry(3, 1024, 10, true, "stray");
    EXPECT_EQ(t[40].GetType(), 0);
    EXPECT_EQ(static_cast<const FileSystemTable&>(t)[33].GetType(), 0);
    t[32] = FileSystemTableEntry(3, 1024, 10, true, "last");
    EXPECT_EQ(t[32].GetName(), "last");
}

TEST(FileSystemTableValues, CopiesAreDeep) {
    FileSystemTable original = TableOf({{1024, 10}});
    FileSystemTable copy(original);
    // Emptying the copy's slot must not reach the original; assigning the copy back then brings
    // over both the slot and the count of 0.
    copy[0] = FileSystemTableEntry();
    copy.Recount();
    EXPECT_EQ(original[0].GetType(), 15);
    EXPECT_EQ(original.GetCount(), 1);
    original = copy;
    EXPECT_EQ(original.GetCount(), 0);
    {
        // Self-assignment through a reference, which the compiler does not flag.
        const auto& self = original;
        original = self;
    }
    EXPECT_EQ(original.GetCount(), 0);
}

TEST(FileSystemTableValues, Recount) {
    FileSystemTable t;
    t.Recount();
    EXPECT_EQ(t.GetCount(), 0);
    t[0] = FileSystemTableEntry(1, 1024, 10, false);
    t[5] = FileSystemTableEntry(3, 2048, 10, false);
    t.Recount();
    // The count is the highest used slot plus one, not the number of used slots: slots 0 and 5
    // give 6, and gaps are included.
    EXPECT_EQ(t.GetCount(), 6);
    t[5] = FileSystemTableEntry();
    t.Recount();
    EXPECT_EQ(t.GetCount(), 1);
    t[32] = FileSystemTableEntry(2, 4096, 10, false);
    t.Recount();
    EXPECT_EQ(t.GetCount(), 33);
}

TEST(FileSystemTableValues, FindByName) {
    FileSystemTable t;
    // The middle entry has type 0 and no name, which gives slot 1 an empty slot below the count.
    ASSERT_TRUE(t.Parse(
        TableBytes(3, 1, {Script(1024, "pacc_clr"), {0, 0, 0, {}}, Script(2048, "PHSCLR")})));
    t[3] = FileSystemTableEntry(3, 4096, 10, false, "alwaoww1");  // made in memory, above the count
    t[4] = FileSystemTableEntry(3, 8192, 10, false, "mem");

    struct Case {
        std::string wanted;
        int slot;
    };
    // A wanted name matches with or without its NUL padding, so both forms of PHSCLR find slot 2.
    // An empty name finds the empty slot 1, so a caller looking for a real file must not pass one.
    const Case cases[] = {
        {"pacc_clr", 0},  {"pacc_clrX", 0},  // compared on its first 8 characters
        {"PHSCLR", 2},    {std::string("PHSCLR\0\0", 8), 2},
        {"", 1},           // the empty slot below the count
        {"alwaoww1", -1},  // not below the count
        {"nothere", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(t.FindByName(c.wanted), c.slot) << c.wanted;

    // The count rises from 3 to 5, which brings slots 3 and 4 into the search. The name "mem" was
    // stored without padding and is found as well.
    t.Recount();
    EXPECT_EQ(t.FindByName("alwaoww1"), 3);
    EXPECT_EQ(t.FindByName("mem"), 4);
}

TEST(FileSystemTableSpace, FindSpace) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> files;
        std::uint32_t size;
        bool found;
        std::uint32_t address;
    };
    // The search starts at 1024 and the last usable byte is 0x1FFFF. With files at 1024 to 1123
    // and 1200 to 1249, the gap from 1124 holds 1200 - 1124 = 76 bytes, so 76 fits there and 77
    // moves on to 1250. In the case with no room after the last file, 11 bytes remain and 12 are
    // wanted. The huge size would wrap a 32-bit end address, and must be refused all the same.
    const Case cases[] = {
        {"empty table, 10-byte body", {}, 12, true, 1024},
        {"after one file", {{1024, 100}}, 12, true, 1124},
        {"gap exactly large enough", {{1024, 100}, {1200, 50}}, 76, true, 1124},
        {"gap one byte short", {{1024, 100}, {1200, 50}}, 77, true, 1250},
        {"lower slot lies further on", {{1200, 50}, {1024, 100}}, 77, true, 1250},
        {"ends exactly at the last byte", {}, 0x1FFFF - 1024 + 1, true, 1024},
        {"would end at 0x20000", {}, 0x1FFFF - 1024 + 2, false, 0},
        {"no room after the last file", {{1024, 0x1FFFF - 1024 - 10}}, 12, false, 0},
        {"huge size", {}, 0xFFFFFFFFu, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FileSystemTable t = TableOf(c.files);
        std::uint32_t address = 0;
        ASSERT_EQ(t.FindSpace(address, c.size), c.found);
        // The address is compared on success alone; nothing is required of it after a failed
        // search.
        if (c.found) {
            EXPECT_EQ(address, c.address);
        }
    }
}

TEST(FileSystemTableSpace, FindSpaceIgnoresEmptySlots) {
    FileSystemTable t = TableOf({{1024, 100}, {2048, 100}});
    // Type 0 is what marks the slot as empty; its old address and length are still there and must
    // not block the space at 1024.
    t[0] = FileSystemTableEntry(0, 1024, 100, false);  // emptied, count still 2
    std::uint32_t address = 0;
    ASSERT_TRUE(t.FindSpace(address, 12));
    EXPECT_EQ(address, 1024u);
}

TEST(FileSystemTableSpace, Fits) {
    const FileSystemTable t = TableOf({{2048, 100}});
    struct Case {
        const char* what;
        std::uint32_t address;
        std::uint32_t length;
        bool fits;
    };
    // The stored file covers 2048 to 2147. A range from 1024 of length 1024 ends at 2047 and fits,
    // and one byte more overlaps. In the wrapping case 0xFFFFFFF0 + 0x20 comes out as 0x10 in 32
    // bits, so a plain comparison of end addresses would let it through.
    const Case cases[] = {
        {"before, touching", 1024, 1024, true},
        {"overlapping the first byte", 1024, 1025, false},
        {"overlapping the last byte", 2147, 10, false},
        {"after, touching", 2148, 10, true},
        {"inside", 2050, 2, false},
        {"below the file area", 1000, 10, false},
        {"ending at the last byte", 0x1FFFF - 9, 10, true},
        {"ending past the last byte", 0x1FFFF - 8, 10, false},
        {"wrapping the 32-bit range", 0xFFFFFFF0u, 0x20, false},
        {"no bytes at all", 4096, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.Fits(FileSystemTableEntry(1, c.address, c.length, false)), c.fits) << c.what;
    }
}

TEST(FileSystemTableSpace, FitsLooksOnlyAtUsedSlotsBelowTheCount) {
    FileSystemTable t;
    t[5] = FileSystemTableEntry(3, 2048, 100, false);  // not counted yet
    EXPECT_TRUE(t.Fits(FileSystemTableEntry(1, 2048, 10, false)));
    t.Recount();
    EXPECT_FALSE(t.Fits(FileSystemTableEntry(1, 2048, 10, false)));
    // The count is still 6 here, so it is the type of 0 that makes Fits skip the slot.
    t[5] = FileSystemTableEntry(0, 2048, 100, false);
    EXPECT_TRUE(t.Fits(FileSystemTableEntry(1, 2048, 10, false)));
}

TEST(FileSystemTableSpace, FirstFreeSlot) {
    FileSystemTable t;
    EXPECT_EQ(t.FirstFreeSlot(), 0);
    t[0] = FileSystemTableEntry(1, 1024, 10, false);
    t[2] = FileSystemTableEntry(1, 2048, 10, false);
    // No Recount has run, so the count is still 0: the search goes by the slots themselves and
    // returns the gap at 1 between the used slots 0 and 2.
    EXPECT_EQ(t.FirstFreeSlot(), 1);
    for (unsigned i = 0; i < FileSystemTable::kSlots; ++i)
        t[i] = FileSystemTableEntry(15, 1024 + 16 * i, 16, false);
    // With every slot used there is no index to return, and callers must test for -1 before
    // indexing.
    EXPECT_EQ(t.FirstFreeSlot(), -1);
}

}  // namespace
