#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "device/IntelHexReader.h"

namespace {

using Nyx::HexLine;
using Nyx::IntelHexReader;
using Bytes = std::vector<uint8_t>;
using Kind = HexLine::Kind;

const char* KindName(Kind k) {
    switch (k) {
        case Kind::Skipped:
            return "Skipped";
        case Kind::Record:
            return "Record";
        case Kind::NotHex:
            return "NotHex";
        case Kind::Length:
            return "Length";
        case Kind::Checksum:
            return "Checksum";
        case Kind::TooLong:
            return "TooLong";
    }
    return "?";
}

const std::string kRecord16 = ":10000000000102030405060708090A0B0C0D0E0F78";

struct LineCase {
    const char* name;
    std::string line;
    Kind kind;
    std::size_t dataBytes;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class HexLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(HexLines, AreCheckedWhole) {
    const LineCase& c = GetParam();
    const HexLine l = Nyx::ParseHexLine(c.line);
    EXPECT_STREQ(KindName(l.kind), KindName(c.kind));
    EXPECT_EQ(l.data.size(), c.dataBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HexLines,
    ::testing::Values(
        LineCase{"data", kRecord16, Kind::Record, 16},
        LineCase{"lower_case", ":10000000000102030405060708090a0b0c0d0e0f78", Kind::Record, 16},
        LineCase{"crlf", kRecord16 + "\r", Kind::Record, 16},
        LineCase{"extended_address", ":020000040010EA", Kind::Record, 2},
        LineCase{"end_of_file", ":00000001FF", Kind::Record, 0},
        LineCase{"empty", "", Kind::Skipped, 0},
        LineCase{"comment", "; built 2026-12-16", Kind::Skipped, 0},
        LineCase{"checksum", ":10000000000102030405060708090A0B0C0D0E0F79", Kind::Checksum, 0},
        LineCase{"cut_short", ":1000000000010203", Kind::Length, 0},
        LineCase{"bytes_beyond_count", kRecord16 + "00", Kind::Length, 0},
        LineCase{"odd_digits", kRecord16 + "0", Kind::Length, 0},
        LineCase{"colon_only", ":", Kind::Length, 0},
        LineCase{"not_hex", ":10000000000102030405060708090A0B0C0D0E0FG8", Kind::NotHex, 0},
        LineCase{"inner_space", ":1000000000010203 405060708090A0B0C0D0E0F78", Kind::NotHex, 0},
        LineCase{"longer_than_any_record", ":" + std::string(522, '0'), Kind::TooLong, 0}),
    [](const auto& info) { return std::string(info.param.name); });

Bytes TakeAll(IntelHexReader& r, std::size_t n, std::vector<std::size_t>* sizes = nullptr) {
    Bytes out;
    for (;;) {
        Bytes block;
        const auto res = r.Take(block, n);
        if (sizes) sizes->push_back(block.size());
        out.insert(out.end(), block.begin(), block.end());
        if (res != IntelHexReader::Result::Full) break;
    }
    return out;
}

// A record holds 32-bit words most significant byte first; the board takes each word's bytes
// the other way round. Lines that are not records and records other than data add nothing.
TEST(IntelHexReader, ReversesEachWordAndSkipsWhatIsNotData) {
    std::istringstream in("not a record\n:020000040000FA\n" + kRecord16 + "\n:00000001FF\n");
    IntelHexReader r(in);
    Bytes block;
    EXPECT_EQ(r.Take(block, 16), IntelHexReader::Result::Full);
    EXPECT_EQ(block, (Bytes{3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12}));
    EXPECT_FALSE(r.Ended()) << "the end-of-file record is still unread";
    EXPECT_FALSE(r.HasMore());
    EXPECT_TRUE(r.Ended());
    block.clear();
    EXPECT_EQ(r.Take(block, 16), IntelHexReader::Result::Ended);
    EXPECT_TRUE(block.empty());
}

// Words and blocks run over record boundaries: a 6-byte record's last two bytes join the next
// record's first two, and a block takes what it needs while the rest waits for the next block.
TEST(IntelHexReader, JoinsWordsAndBlocksAcrossRecords) {
    std::istringstream in(
        ":06000000000102030405EB\n"
        ":0600060006070809FF0FC8\n"
        ":0400000010111213B6\n"
        ":00000001FF\n");
    IntelHexReader r(in);
    std::vector<std::size_t> sizes;
    const Bytes all = TakeAll(r, 8, &sizes);
    EXPECT_EQ(all, (Bytes{3, 2, 1, 0, 7, 6, 5, 4, 0x0F, 0xFF, 9, 8, 0x13, 0x12, 0x11, 0x10}));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 0}));
}

// The image's last word, cut short, is completed with zeros; the block is not padded here.
TEST(IntelHexReader, CompletesTheLastWordWithZeros) {
    std::istringstream in(":06000000000102030405EB");  // no newline at the end either
    IntelHexReader r(in);
    Bytes block;
    EXPECT_EQ(r.Take(block, 16), IntelHexReader::Result::Ended);
    EXPECT_EQ(block, (Bytes{3, 2, 1, 0, 0, 0, 5, 4}));
}

// A bad line ends the reading before any of its bytes, or any byte after it, is handed out;
// a line of any length is read with a bound.
TEST(IntelHexReader, FailsOnTheFirstBadLine) {
    struct Case {
        const char* name;
        std::string text;
        Kind error;
    } cases[] = {
        {"checksum", kRecord16 + "\n:10000000000102030405060708090A0B0C0D0E0F79\n", Kind::Checksum},
        {"cut", kRecord16 + "\n:1000000000010203\n" + kRecord16 + "\n", Kind::Length},
        {"endless", kRecord16 + "\n" + std::string(1 << 20, 'A'), Kind::TooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        IntelHexReader r(in);
        Bytes block;
        EXPECT_EQ(r.Take(block, 16), IntelHexReader::Result::Full);
        block.clear();
        EXPECT_EQ(r.Take(block, 16), IntelHexReader::Result::Error);
        EXPECT_TRUE(block.empty());
        EXPECT_TRUE(r.Failed());
        EXPECT_STREQ(KindName(r.Error()), KindName(c.error));
        EXPECT_EQ(r.Take(block, 16), IntelHexReader::Result::Error) << "stays failed";
    }
}

// A caller's stream that throws on its state changes reads like any other.
TEST(IntelHexReader, StreamThatThrowsIsReadToItsEnd) {
    for (std::string text : {kRecord16 + "\n", kRecord16 + "\n" + std::string(600, 'A')}) {
        std::istringstream in(text);
        in.exceptions(std::ios::failbit | std::ios::badbit | std::ios::eofbit);
        IntelHexReader r(in);
        Bytes block;
        EXPECT_EQ(r.Take(block, 16), IntelHexReader::Result::Full);
        block.clear();
        const auto res = r.Take(block, 16);
        EXPECT_EQ(
            res, text.size() > 100 ? IntelHexReader::Result::Error : IntelHexReader::Result::Ended);
    }
}

TEST(IntelHexReader, FailsOnAnUnreadableStream) {
    std::istringstream in(kRecord16 + "\n");
    in.setstate(std::ios::badbit);
    IntelHexReader r(in);
    Bytes block;
    EXPECT_EQ(r.Take(block, 16), IntelHexReader::Result::Error);
}

}  // namespace
