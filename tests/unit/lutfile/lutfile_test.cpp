/*
 * Checks the LUT file format from both sides: the importer and the table constructors read files
 * made by hand or by FileBuilder, the exporter's output is compared with literal bytes, and round
 * trips join the two. A file is a 64-byte header followed by tables of fixed-size entries, and its
 * length must agree with the header exactly. The importer hands out cells as stored, while the
 * table constructors that take a path resample them onto their own frequency range. Each test
 * works in a fresh directory made by the fixture, so counting its files shows whether an export
 * left anything behind.
 */
#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "nyx/data/CompensationTable.h"
#include "nyx/data/CompensationTableExporter.h"
#include "nyx/data/CompensationTableImporter.h"
#include "nyx/data/LUTFileHeader.h"

namespace {

using namespace Nyx;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Initialised before the tests run, so the many refused files below add no Boost.Log lines to the
// test output.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// Little-endian building blocks for files made in the test, independent of the kit's writer.
struct FileBuilder {
    Bytes bytes;
    FileBuilder& raw(std::initializer_list<std::uint8_t> b) {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    FileBuilder& u16(std::uint16_t v) {
        return raw({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    }
    FileBuilder& u32(std::uint32_t v) {
        // Shifting picks the bytes by value, lowest first, so the result does not depend on the
        // byte order of the machine running the test.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    FileBuilder& f64(double d) {
        std::uint64_t v;
        // Copies the bit pattern without converting the number, which relies on double being the
        // 8-byte IEEE 754 format. 10.0 is 0x4024000000000000 and is stored as six zero bytes,
        // 0x24, 0x40.
        std::memcpy(&v, &d, 8);
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // The magic takes 8 bytes, the fields 2 + 2 + 8 + 8 + 2 + 2 = 24 and the reserved zeros 32,
    // which makes 64. The values are written as given, with no check, so that tests can build
    // headers that contradict the data.
    FileBuilder& header(std::uint16_t version, std::uint16_t entries, double lower, double upper,
                        std::uint16_t entry_size, std::uint16_t tables) {
        raw({'N', 'y', 'x', '_', 'L', 'U', 'T', 0});
        u16(version).u16(entries).f64(lower).f64(upper).u16(entry_size).u16(tables);
        bytes.resize(bytes.size() + 32, 0);
        return *this;
    }
    // The four fields take 8 + 8 + 4 + 8 = 28 bytes, so size must be at least that. A larger entry
    // is filled up with 0xEE rather than zeros, which makes padding mistaken for data stand out.
    FileBuilder& entry(double ampl, double phase, std::uint32_t dig, double anlg,
                       std::size_t size = 28) {
        f64(ampl).f64(phase).u32(dig).f64(anlg);
        bytes.resize(bytes.size() + (size - 28), 0xEE);
        return *this;
    }
};

class LUTFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nyx-lut-XXXXXX").string();
        // mkdtemp replaces the six X characters in the string itself, so pattern names the real
        // directory only once the call has succeeded.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    std::string Write(const std::string& name, const Bytes& bytes) const {
        // Replaces an existing file of that name, which lets a test reuse one path for many cases.
        // The stream closes on return, so a caller can open the file at once and find all the
        // bytes.
        std::ofstream out(Path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return Path(name);
    }

    // A file that cannot be opened reads as no bytes at all, which still fails a comparison with
    // non-empty content.
    static Bytes Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::size_t FilesInDir() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }

    fs::path dir_;
};

void ExpectCell(const CompensationPoint& p, double ampl, double phase, std::uint32_t dig,
                double anlg, const std::string& what) {
    EXPECT_DOUBLE_EQ(p.GetAmplitude(), ampl) << what;
    EXPECT_DOUBLE_EQ(p.GetPhase(), phase) << what;
    EXPECT_EQ(p.GetSyncDig(), dig) << what;
    EXPECT_DOUBLE_EQ(p.GetSyncAnlg(), anlg) << what;
}

// Recognises what the importer returns when it has nothing to give: 4096 cells over 0 to 250 MHz,
// each equal to a default-constructed point. The size and range are part of the check, so an empty
// table of another shape does not pass.
bool IsDefaultEmpty(const CompensationTable& t) {
    if (t.Size() != 4096 || t.GetLowerFrequency() != 0.0 || t.GetUpperFrequency() != 250.0)
        return false;
    for (std::size_t i = 0; i < t.Size(); ++i) {
        if (!(t[i] == CompensationPoint())) return false;
    }
    return true;
}

TEST_F(LUTFile, HandWrittenFileReadsBack) {
    const Bytes file = {
        // magic "Nyx_LUT" and NUL, version 3, 4 entries
        0x4E,
        0x79,
        0x78,
        0x5F,
        0x4C,
        0x55,
        0x54,
        0x00,
        0x03,
        0x00,
        0x04,
        0x00,
        // lower 10.0, upper 40.0
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x24,
        0x40,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x44,
        0x40,
        // entry size 28, one table, 32 reserved bytes
        0x1C,
        0x00,
        0x01,
        0x00,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        // 25 %, 90 deg, 0x00000001, 0.25
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x39,
        0x40,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x80,
        0x56,
        0x40,
        0x01,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0xD0,
        0x3F,
        // 50 %, 180 deg, 0x11223344, 0.5
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x49,
        0x40,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x80,
        0x66,
        0x40,
        0x44,
        0x33,
        0x22,
        0x11,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0xE0,
        0x3F,
        // 100 %, -45 deg, 0x00000004, 1.0
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x59,
        0x40,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x80,
        0x46,
        0xC0,
        0x04,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0xF0,
        0x3F,
        // 0 %, 270 deg, 0x80000000, 0.0
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0xE0,
        0x70,
        0x40,
        0x00,
        0x00,
        0x00,
        0x80,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
    };
    // The header and 4 entries of 28 bytes give 176. The check guards the typed list, since a byte
    // dropped from it would otherwise look like a fault in the reader.
    ASSERT_EQ(file.size(), 64u + 4 * 28);
    const std::string path = Write("hand.lut", file);

    LUTFileHeader header;
    ASSERT_TRUE(ReadLUTHeader(header, path));
    EXPECT_EQ(header.magic, "Nyx_LUT");
    EXPECT_EQ(header.version, 3);
    EXPECT_EQ(header.entries, 4);
    EXPECT_EQ(header.lower, 10.0);
    EXPECT_EQ(header.upper, 40.0);
    EXPECT_EQ(header.entry_size, 28);
    EXPECT_EQ(header.tables, 1);

    const CompensationTableImporter importer(path);
    ASSERT_TRUE(importer.IsValid());
    EXPECT_TRUE(importer.IsGlobal());
    EXPECT_EQ(importer.Channels(), 1);
    EXPECT_EQ(importer.Size(), 4);
    EXPECT_DOUBLE_EQ(importer.GetLowerFrequency(), 10.0);
    EXPECT_DOUBLE_EQ(importer.GetUpperFrequency(), 40.0);

    const CompensationTable t = importer.RetrieveGlobalLUT();
    ASSERT_EQ(t.Size(), 4u) << "four entries make four cells, not 2^4";
    EXPECT_DOUBLE_EQ(t.GetLowerFrequency(), 10.0);
    EXPECT_DOUBLE_EQ(t.GetUpperFrequency(), 40.0);
    ExpectCell(t[0], 25, 90, 0x1, 0.25, "cell 0");
    ExpectCell(t[1], 50, 180, 0x11223344, 0.5, "cell 1");
    ExpectCell(t[2], 100, -45, 0x4, 1.0, "cell 2");
    ExpectCell(t[3], 0, 270, 0x80000000u, 0.0, "cell 3");
}

TEST_F(LUTFile, WrittenFileByteByByte) {
    // The first argument is an exponent: 1 gives 2^1 = 2 cells, so the expected file has 64 + 2 x
    // 28 = 120 bytes.
    CompensationTable t(1, MHz(10), MHz(40));
    t[0] = CompensationPoint(Percent(50), Degrees(90), 0x11223344, 0.5);
    t[1] = CompensationPoint(Percent(100), Degrees(-45), 0x80000000u, 1.0);
    CompensationTableExporter exporter(t);
    const std::string path = Path("out.lut");
    ASSERT_TRUE(exporter.ExportGlobalLUT(path));

    const Bytes expected =
        {
            0x4E, 0x79, 0x78, 0x5F, 0x4C, 0x55, 0x54, 0x00, 0x03, 0x00, 0x02, 0x00,  // magic, 3, 2
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x44, 0x40,  // 10, 40
            0x1C, 0x00, 0x01, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,    0,
            0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
            0,    0,    0,    0,    0,    0,    0,    0,    0,    0,  // 28, 1 table, reserved
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x49, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x80, 0x56, 0x40, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0xE0, 0x3F,  // 50, 90, 0x11223344, 0.5
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x59, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x80, 0x46, 0xC0, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0xF0, 0x3F,  // 100, -45, 0x80000000, 1.0
        };
    EXPECT_EQ(Read(path), expected);
    EXPECT_EQ(FilesInDir(), 1u) << "no temporary file left behind";
}

TEST_F(LUTFile, HoldAndOrFrom4096EntriesInto1024Cells) {
    FileBuilder b;
    b.header(3, 4096, 0, 250, 28, 1);
    // The phase carries the entry number, so a cell's phase tells which entry it took. The
    // remainder keeps the amplitude within 0 to 100 percent, and one digital bit per entry,
    // repeating after 32, shows which entries were merged.
    for (std::uint32_t j = 0; j < 4096; ++j) b.entry(j % 101, j, 1u << (j % 32), 0.0);
    const std::string path = Write("fine.lut", b.bytes);

    const CompensationTable t(1024, MHz(0), MHz(250), path, RFChannel());
    ASSERT_EQ(t.Size(), 1024u);
    std::uint32_t previous = 0;
    for (std::uint32_t r = 0; r < 1024; ++r) {
        // The last entry at or below the cell: entry j lies at j/4095 x 250, cell r at r/1023 x
        // 250.
        const std::uint32_t j = r * 4095 / 1023;
        std::uint32_t dig = 0;
        // The digital values of the entries passed since the previous cell are ORed together, so
        // none is lost in the coarser table and none counts twice. Cell 1 takes entry 4095 / 1023
        // = 4 and merges entries 1 to 4 into 0x1E. Integer division keeps this exact where a cell
        // falls right on an entry, as cell 341 does on entry 1365.
        for (std::uint32_t k = (r == 0 ? 0 : previous + 1); k <= j; ++k) dig |= 1u << (k % 32);
        previous = j;
        ASSERT_DOUBLE_EQ(t[r].GetPhase(), j) << r;
        ASSERT_DOUBLE_EQ(t[r].GetAmplitude(), j % 101) << r;
        ASSERT_EQ(t[r].GetSyncDig(), dig) << r;
    }
}

TEST_F(LUTFile, HoldCoversCellsOutsideTheFileRange) {
    // Entries at 100, 110, 120, 130; cells every 25 MHz from 50 to 200.
    FileBuilder b;
    b.header(3, 4, 100, 130, 28, 1);
    for (int j = 0; j < 4; ++j) b.entry(10 * (j + 1), j, 1u << j, 0);
    const std::string path = Write("narrow.lut", b.bytes);
    const CompensationTable t(3, MHz(25), MHz(200), path, RFChannel(1));  // 8 cells, 25 MHz apart
    // Cells before the first entry hold it (its bits once), later cells the entry at or below.
    const double phases[] = {0, 0, 0, 0, 2, 3, 3, 3};
    // Cell 0 at 25 MHz takes the first entry's bit, and cells 1 to 3 repeat that entry without it.
    // Cell 4 at 125 MHz has passed entries 1 and 2, so it gets 2 | 4 = 6; cell 5 at 150 MHz gets 8
    // from entry 3. Cells 6 and 7 hold the phase of entry 3 but get no bits.
    const std::uint32_t digs[] = {1, 0, 0, 0, 6, 8, 0, 0};
    for (int r = 0; r < 8; ++r) {
        EXPECT_DOUBLE_EQ(t[r].GetPhase(), phases[r]) << r;
        EXPECT_EQ(t[r].GetSyncDig(), digs[r]) << r;
    }
}

TEST_F(LUTFile, HeaderChecks) {
    // The argument tables goes into the header while stored_tables governs how much data is
    // written, so the two can disagree. size_delta adds or removes a single byte, the smallest
    // possible error in length.
    auto file = [](std::uint16_t version, std::uint16_t entries, std::uint16_t entry_size,
                   std::uint16_t tables, std::size_t stored_tables, int size_delta = 0) {
        FileBuilder b;
        b.header(version, entries, 0, 250, entry_size, tables);
        for (std::size_t i = 0; i < stored_tables * entries; ++i)
            b.entry(1, 2, 3, 0.5, entry_size < 28 ? 28 : entry_size);
        // The entries were written at 28 bytes, so the total is cut to what the header announces:
        // for size 27, 64 + 4 x 27 = 172. The length is then right, and the entry size alone must
        // cause the refusal.
        if (entry_size < 28) b.bytes.resize(64 + stored_tables * entries * entry_size);
        if (size_delta > 0) b.bytes.push_back(0);
        if (size_delta < 0) b.bytes.pop_back();
        return b.bytes;
    };
    auto Truncated = [](Bytes b, std::size_t size) {
        b.resize(size);
        return b;
    };
    // Versions 0 and 1 are refused while 2, 3 and 7 are accepted. Version 2 counts as holding one
    // table whatever its field says, so 5 declared and 1 stored is valid. A file needs at least
    // two entries and one table, and entries wider than 28 bytes are allowed.
    struct Case {
        const char* what;
        Bytes bytes;
        bool valid;
        int tables;
    } cases[] = {
        {"consistent", file(3, 4, 28, 1, 1), true, 1},
        {"one byte longer", file(3, 4, 28, 1, 1, +1), false, 0},
        {"one byte shorter", file(3, 4, 28, 1, 1, -1), false, 0},
        {"version 1", file(1, 4, 28, 1, 1), false, 0},
        {"version 0", file(0, 4, 28, 1, 1), false, 0},
        {"version 2 ignores the table count", file(2, 4, 28, 5, 1), true, 1},
        {"version 7", file(7, 4, 28, 2, 2), true, 2},
        {"no tables", file(3, 4, 28, 0, 0), false, 0},
        {"no entries", file(3, 0, 28, 1, 0), false, 0},
        {"single entry", file(3, 1, 28, 1, 1), false, 0},
        {"entries too small for a cell", file(3, 4, 27, 1, 1), false, 0},
        {"wider entries", file(3, 4, 32, 1, 1), true, 1},
        {"128 entries", file(3, 128, 28, 1, 1), true, 1},
        {"header only", Truncated(file(3, 4, 28, 1, 1), 64), false, 0},
        {"shorter than a header", Bytes(63, 0), false, 0},
    };
    for (const Case& c : cases) {
        const std::string path = Write("check.lut", c.bytes);
        LUTFileHeader header;
        EXPECT_EQ(ReadLUTHeader(header, path), c.valid) << c.what;
        const CompensationTableImporter importer(path);
        EXPECT_EQ(importer.IsValid(), c.valid) << c.what;
        if (c.valid) {
            EXPECT_EQ(importer.Channels(), c.tables) << c.what;
            EXPECT_EQ(importer.Size(), header.entries) << c.what;
            const CompensationTable t = importer.RetrieveGlobalLUT();
            EXPECT_EQ(t.Size(), header.entries) << c.what;
            ExpectCell(t[0], 1, 2, 3, 0.5, c.what);
        } else {
            // A refused file must yield the default table, not cells read before the fault was
            // found.
            EXPECT_TRUE(IsDefaultEmpty(importer.RetrieveGlobalLUT())) << c.what;
            EXPECT_TRUE(IsDefaultEmpty(importer.RetrieveChannelLUT(RFChannel(1)))) << c.what;
            // The table constructors leave their cells empty.
            const CompensationTable t(2, MHz(0), MHz(250), path, RFChannel());
            for (std::size_t i = 0; i < t.Size(); ++i)
                EXPECT_TRUE(t[i] == CompensationPoint()) << c.what;
        }
    }
    Bytes magic = file(3, 4, 28, 1, 1);
    // Index 6 is the T of "Nyx_LUT"; the length and the other fields stay valid, so the magic
    // alone decides.
    magic[6] = 'X';
    EXPECT_FALSE(CompensationTableImporter(Write("magic.lut", magic)).IsValid());
    EXPECT_FALSE(CompensationTableImporter(Path("missing.lut")).IsValid());
    EXPECT_FALSE(CompensationTableImporter(dir_.string()).IsValid());
}

// The seed shifts the phase and the digital value of each cell, so a mix-up of two channels shows.
// Cell 0 with seed 1 holds 1 percent, -1 degree, 0x1 and 1/16. The analogue values are sixteenths
// from 0 to 1, which a double holds exactly, so they can survive a round trip unchanged.
CompensationTable Pattern(int depth, double lower, double upper, int seed) {
    CompensationTable t(depth, MHz(lower), MHz(upper));
    for (std::size_t i = 0; i < t.Size(); ++i) {
        t[i] = CompensationPoint(Percent((i * 7 + seed) % 100), Degrees(i * 0.5 - seed),
                                 static_cast<std::uint32_t>(i * 31 + seed), 0);
        t[i].SetSyncAnlg(((i + seed) % 17) / 16.0);
    }
    return t;
}

// A failed ASSERT ends this helper but not the calling test. The one on the size keeps the loop
// from running past the end of a shorter table.
void ExpectSameCells(const CompensationTable& a, const CompensationTable& b,
                     const std::string& what) {
    ASSERT_EQ(a.Size(), b.Size()) << what;
    EXPECT_DOUBLE_EQ(a.GetLowerFrequency(), b.GetLowerFrequency()) << what;
    EXPECT_DOUBLE_EQ(a.GetUpperFrequency(), b.GetUpperFrequency()) << what;
    for (std::size_t i = 0; i < a.Size(); ++i) ASSERT_TRUE(a[i] == b[i]) << what << " cell " << i;
}

TEST_F(LUTFile, FourChannelRoundTrip) {
    CompensationTableExporter exporter(4);
    std::vector<CompensationTable> tables;
    for (int c = 1; c <= 4; ++c) {
        tables.push_back(Pattern(12, 0, 250, c));
        exporter.ProvideChannelLUT(RFChannel(c), tables.back());
    }
    const std::string path = Path("four.lut");
    ASSERT_TRUE(exporter.ExportChannelLUT(path));
    // 64 + 4 tables x 4096 entries x 28 bytes.
    EXPECT_EQ(fs::file_size(path), 458816u);

    const CompensationTableImporter importer(path);
    ASSERT_TRUE(importer.IsValid());
    EXPECT_EQ(importer.Channels(), 4);
    EXPECT_EQ(importer.Size(), 4096);
    EXPECT_FALSE(importer.IsGlobal());
    for (int c = 1; c <= 4; ++c)
        ExpectSameCells(importer.RetrieveChannelLUT(RFChannel(c)), tables[c - 1], "channel");
    ExpectSameCells(importer.RetrieveChannelLUT(RFChannel()), tables[0], "all reads channel 1");
    ExpectSameCells(importer.RetrieveGlobalLUT(), tables[0], "global reads the first table");
}

TEST_F(LUTFile, ChannelBeyondTheFile) {
    CompensationTableExporter exporter(2);
    const CompensationTable one = Pattern(4, 0, 100, 1);
    exporter.ProvideChannelLUT(RFChannel(1), one);
    exporter.ProvideChannelLUT(RFChannel(2), Pattern(4, 0, 100, 2));
    const std::string path = Path("two.lut");
    ASSERT_TRUE(exporter.ExportChannelLUT(path));

    const CompensationTableImporter importer(path);
    // The importer is strict about a channel the file lacks and returns the default table, not
    // another channel's cells.
    EXPECT_TRUE(IsDefaultEmpty(importer.RetrieveChannelLUT(RFChannel(3))));
    // The table constructor falls back to the first table instead.
    ExpectSameCells(CompensationTable(4, MHz(0), MHz(100), path, RFChannel(3)), one,
                    "channel 3 reads table 1");
    // A table whose range misses the file's keeps its cells empty.
    const CompensationTable miss(4, MHz(200), MHz(300), path, RFChannel(1));
    for (std::size_t i = 0; i < miss.Size(); ++i) EXPECT_TRUE(miss[i] == CompensationPoint());
}

TEST_F(LUTFile, ProvideChannelLUTForAllChannelsReplacesTheGlobalTable) {
    CompensationTableExporter exporter(2);
    exporter.ProvideGlobalLUT(Pattern(3, 0, 100, 1));
    const CompensationTable replacement = Pattern(3, 0, 100, 9);
    // A default RFChannel goes to the global table and leaves the two channel slots alone, which
    // is why the channel export at the end must be refused.
    exporter.ProvideChannelLUT(RFChannel(), replacement);
    const std::string path = Path("global.lut");
    ASSERT_TRUE(exporter.ExportGlobalLUT(path));
    ExpectSameCells(CompensationTableImporter(path).RetrieveGlobalLUT(), replacement, "global");
    EXPECT_FALSE(exporter.ExportChannelLUT(Path("channels.lut"))) << "channel slots stay empty";
}

TEST_F(LUTFile, RefusedExportsLeaveTheOldFile) {
    // Three bytes that no export could produce, so a partial or completed write to this path is
    // noticed.
    const Bytes old = {'o', 'l', 'd'};
    const std::string path = Write("keep.lut", old);
    const CompensationTable good = Pattern(4, 0, 100, 1);

    struct Case {
        const char* what;
        std::function<bool(CompensationTableExporter&)> run;
    } cases[] = {
        {"no global table", [&](auto& e) { return e.ExportGlobalLUT(path); }},
        {"channel 2 empty",
         [&](auto& e) {
             e.ProvideChannelLUT(RFChannel(1), good);
             return e.ExportChannelLUT(path);
         }},
        {"channel sizes differ",
         [&](auto& e) {
             e.ProvideChannelLUT(RFChannel(1), good);
             e.ProvideChannelLUT(RFChannel(2), Pattern(5, 0, 100, 2));
             return e.ExportChannelLUT(path);
         }},
        {"channel ranges differ",
         [&](auto& e) {
             e.ProvideChannelLUT(RFChannel(1), good);
             e.ProvideChannelLUT(RFChannel(2), Pattern(4, 0, 120, 2));
             return e.ExportChannelLUT(path);
         }},
        {"one cell",
         [&](auto& e) {
             e.ProvideGlobalLUT(CompensationTable(0, MHz(0), MHz(100)));
             return e.ExportGlobalLUT(path);
         }},
        {"more cells than the entries field holds",
         [&](auto& e) {
             e.ProvideGlobalLUT(CompensationTable(16, MHz(0), MHz(100)));
             return e.ExportGlobalLUT(path);
         }},
    };
    for (const Case& c : cases) {
        // A fresh exporter for each case keeps the tables of one from filling the slots of the
        // next. Sizes are powers of two: depth 0 gives one cell, depth 5 gives 32 against 16, and
        // depth 16 gives 65536, one more than a 16-bit count can hold.
        CompensationTableExporter exporter(2);
        EXPECT_FALSE(c.run(exporter)) << c.what;
        EXPECT_EQ(Read(path), old) << c.what;
    }
    // Neither count can be exported even though four good tables are offered. Providing a table
    // for a channel the exporter has no slot for must also be harmless, as with a count of 0.
    for (int channels : {0, 5}) {
        CompensationTableExporter exporter(channels);
        for (int ch = 1; ch <= 4; ++ch) exporter.ProvideChannelLUT(RFChannel(ch), good);
        EXPECT_FALSE(exporter.ExportChannelLUT(path)) << channels;
        EXPECT_EQ(Read(path), old) << channels;
    }
    // The table is acceptable here, so the refusal comes from the missing directory, which the
    // exporter must not create.
    EXPECT_FALSE(CompensationTableExporter(good).ExportGlobalLUT(Path("no-such-dir/x.lut")));
    EXPECT_EQ(FilesInDir(), 1u) << "no temporary file left behind";

    // An accepted export replaces the file whole.
    ASSERT_TRUE(CompensationTableExporter(good).ExportGlobalLUT(path));
    // Depth 4 gives 16 cells and thus 512 bytes.
    EXPECT_EQ(fs::file_size(path), 64u + 16 * 28);
    EXPECT_EQ(FilesInDir(), 1u);
}

}  // namespace
