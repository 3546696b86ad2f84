/*
 * Checks the Intel HEX reader at two levels: ParseHexLine classifies a single line, and
 * ReadHexImage joins the records of a stream into one contiguous image in the byte order the board
 * takes. Results are compared by enumerator name, through KindName() and ErrorName(), so a failure
 * prints words instead of numbers. The image tests build most of their texts from kRecord16 and
 * kEnd and pass them in through string streams along with a size limit.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "device/IntelHexReader.h"

namespace {

using Nyx::HexFileError;
using Nyx::HexLine;
using Bytes = std::vector<uint8_t>;
using Kind = HexLine::Kind;

// Has no default label, so a compiler that warns about unhandled enumerators points here when a
// kind is added. A value outside the enumeration ends up at "?".
const char* KindName(Kind k) {
    switch (k) {
        case Kind::Blank:
            return "Blank";
        case Kind::NotRecord:
            return "NotRecord";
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
        case Kind::Type:
            return "Type";
    }
    return "?";
}

// Sixteen data bytes at address 0. The checksum makes all bytes sum to zero modulo 256: 0x10 + (0
// + 1 + ... + 15 = 0x78) = 0x88, and 0x100 - 0x88 = 0x78.
const std::string kRecord16 = ":10000000000102030405060708090A0B0C0D0E0F78";

struct LineCase {
    const char* name;
    std::string line;
    Kind kind;
    // Zero for each kind but Record, since a refused line must hand out no data. An end-of-file
    // record is a Record with zero as well.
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

// The Type cases carry correct checksums, so the type or its length is what gets them refused:
// 0x01 + 0x01 + 0xAA = 0xAC, and 0x54 completes it to 0x100. The longest record is a colon and 2 x
// (1 + 2 + 1 + 255 + 1) = 520 digits, so 522 digits are one byte too many. Strings with NULs are
// given an explicit length because a plain literal would end at the first one. The case names
// become test names and must therefore be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, HexLines,
    ::testing::Values(
        LineCase{"data", kRecord16, Kind::Record, 16},
        LineCase{"lower_case", ":10000000000102030405060708090a0b0c0d0e0f78", Kind::Record, 16},
        LineCase{"crlf", kRecord16 + "\r", Kind::Record, 16},
        LineCase{"extended_address", ":020000040010EA", Kind::Record, 2},
        LineCase{"end_of_file", ":00000001FF", Kind::Record, 0},
        LineCase{"empty", "", Kind::Blank, 0},
        LineCase{"blanks_and_byte_order_marks", " \xEF\xBB\xBF\t\r", Kind::Blank, 0},
        LineCase{"byte_order_mark_and_blanks_around", "\xEF\xBB\xBF  " + kRecord16 + " \t",
                 Kind::Record, 16},
        LineCase{"end_of_file_then_ctrl_z", ":00000001FF\x1A", Kind::Record, 0},
        LineCase{"end_of_file_then_anything", ":00000001FF;x:10", Kind::Record, 0},
        LineCase{"end_of_file_then_ctrl_z_and_more_nuls_than_a_record_holds",
                 ":00000001FF\x1A" + std::string(4096, '\0'), Kind::Record, 0},
        LineCase{"end_of_file_with_bad_checksum_then_nuls", ":00000001FE" + std::string(8, '\0'),
                 Kind::Checksum, 0},
        LineCase{"nul_padding_after_a_record", kRecord16 + std::string(3, '\0'), Kind::Record, 16},
        LineCase{"ctrl_z_and_nuls_alone", std::string("\x1A\0\0", 3), Kind::Blank, 0},
        LineCase{"comment", "; built 2026-12-16", Kind::NotRecord, 0},
        LineCase{"s_record", "S1130000000102030405060708090A0B0C0D0E0F74", Kind::NotRecord, 0},
        LineCase{"end_of_file_with_data", ":01000001AA54", Kind::Type, 0},
        LineCase{"extended_address_of_one_byte", ":0100000400FB", Kind::Type, 0},
        LineCase{"unknown_type", ":0000000AF6", Kind::Type, 0},
        LineCase{"checksum", ":10000000000102030405060708090A0B0C0D0E0F79", Kind::Checksum, 0},
        LineCase{"cut_short", ":1000000000010203", Kind::Length, 0},
        LineCase{"bytes_beyond_count", kRecord16 + "00", Kind::Length, 0},
        LineCase{"odd_digits", kRecord16 + "0", Kind::Length, 0},
        LineCase{"colon_only", ":", Kind::Length, 0},
        LineCase{"not_hex", ":10000000000102030405060708090A0B0C0D0E0FG8", Kind::NotHex, 0},
        LineCase{"inner_space", ":1000000000010203 405060708090A0B0C0D0E0F78", Kind::NotHex, 0},
        LineCase{"longer_than_any_record", ":" + std::string(522, '0'), Kind::TooLong, 0}),
    [](const auto& info) { return std::string(info.param.name); });

const char* ErrorName(HexFileError e) {
    switch (e) {
        case HexFileError::None:
            return "None";
        case HexFileError::Unreadable:
            return "Unreadable";
        case HexFileError::NotRecord:
            return "NotRecord";
        case HexFileError::BadRecord:
            return "BadRecord";
        case HexFileError::NoData:
            return "NoData";
        case HexFileError::NoEnd:
            return "NoEnd";
        case HexFileError::NotContiguous:
            return "NotContiguous";
        case HexFileError::AfterEnd:
            return "AfterEnd";
        case HexFileError::TooLarge:
            return "TooLarge";
    }
    return "?";
}

// Ends in a line break, unlike kRecord16, so the texts below add "\n" after that one but not after
// this one.
const std::string kEnd = ":00000001FF\n";

// A record holds 32-bit words most significant byte first; the board takes each word's bytes
// the other way round. Words run over record boundaries, and the last word, cut short, is
// completed with zeros.
TEST(HexImage, ReversesEachWordAcrossRecords) {
    std::istringstream good(
        ":06000000000102030405EB\n"
        ":0600060006070809FF0FC8\n"
        ":03000C00101112BE\n" + kEnd);
    const auto ok = Nyx::ReadHexImage(good, 1024);
    ASSERT_STREQ(ErrorName(ok.error), "None");
    EXPECT_EQ(ok.dataBytes, 15u);
    // The 6 + 6 + 3 bytes are cut into words regardless of records: 4, 5 from the first and 6, 7
    // from the second come out as 7, 6, 5, 4. The last word gains a zero at its least significant
    // end, which the reversal moves to the front, so there are 16 bytes while dataBytes stays at
    // 15.
    EXPECT_EQ(ok.bytes, (Bytes{3, 2, 1, 0, 7, 6, 5, 4, 0x0F, 0xFF, 9, 8, 0, 0x12, 0x11, 0x10}));
}

// Extended segment (type 2) and linear (type 4) address records move the base the record
// addresses count from; data that runs on across such a change is contiguous, a jump is not.
TEST(HexImage, AddressRecordsPlaceTheData) {
    // A segment value is shifted left by 4 bits and a linear one by 16: 0x1000 and 0x0001 both
    // give the base 0x10000, just where the four bytes at 0xFFFC end. A linear 0x0010 plus the
    // record address 0x0010 gives 0x100010, while 0x0002 leads to 0x20000 and leaves a gap.
    struct Case {
        const char* name;
        std::string text;
        const char* error;
        uint64_t start;
    } cases[] = {
        {"linear_across_64k",
         ":020000040000FA\n:04FFFC0001020304F7\n:020000040001F9\n:0400000005060708E2\n" + kEnd,
         "None", 0xFFFC},
        {"segment_across_64k",
         ":020000020000FC\n:04FFFC0001020304F7\n:020000021000EC\n:0400000005060708E2\n" + kEnd,
         "None", 0xFFFC},
        {"linear_base_of_the_first_record",
         ":020000040010EA\n:0400100001020304E2\n" + kEnd, "None", 0x100010},
        {"jump_to_another_64k", ":04FFFC0001020304F7\n:020000040002F8\n:0400000005060708E2\n" + kEnd,
         "NotContiguous", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        const auto image = Nyx::ReadHexImage(in, 1024);
        EXPECT_STREQ(ErrorName(image.error), c.error);
        if (image.error == HexFileError::None) {
            EXPECT_EQ(image.start, c.start);
            // Holds here because these texts carry 4 or 8 data bytes, whole words that need no
            // padding.
            EXPECT_EQ(image.bytes.size(), image.dataBytes);
        }
    }
}

// Lines that are not records (comments, an end-of-file mark, NUL padding, however long) carry
// no data: the image is the records' alone, wherever such lines stand.
TEST(HexImage, PassesOverLinesThatAreNotRecords) {
    const std::string plain = kRecord16 + "\n" + kEnd;
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"comment_lines", "; made by the build\n" + kRecord16 + "\n# checked\n" + kEnd + "; end\n"},
        {"ctrl_z_after_the_end", plain + "\x1A"},
        {"ctrl_z_on_the_end_record", kRecord16 + "\r\n:00000001FF\x1A"},
        {"nul_padding_after_the_end", plain + std::string(4096, '\0')},
        {"nuls_on_the_end_record", kRecord16 + "\n:00000001FF" + std::string(100, '\0')},
        {"more_nuls_on_the_end_record_than_a_line_holds",
         kRecord16 + "\n:00000001FF" + std::string(4096, '\0')},
        {"ctrl_z_and_nuls_on_the_end_record_then_a_line_end",
         kRecord16 + "\r\n :00000001FF\x1A" + std::string(1 << 16, '\0') + "\r\n"},
        {"endless_comment", kRecord16 + "\n;" + std::string(1 << 20, 'A') + "\n" + kEnd},
    };
    std::istringstream reference(plain);
    // The reader's own result for the plain text is the yardstick, so these cases prove that the
    // extra lines change nothing, not that the bytes are right. The size check keeps an empty
    // result from passing as equal to other empty ones.
    const Bytes expected = Nyx::ReadHexImage(reference, 1024).bytes;
    ASSERT_EQ(expected.size(), 16u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        const auto image = Nyx::ReadHexImage(in, 1024);
        EXPECT_STREQ(ErrorName(image.error), "None");
        EXPECT_EQ(image.bytes, expected);
    }
}

// Only a whole, checked text is an image: each fault names itself, and the line where it
// lies when there is one. A text without a single record is not Intel HEX at all.
TEST(HexImage, RefusesWhatIsNotAWholeImage) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t maxBytes;
        const char* error;
        // Counted from 1, blank lines included; 0 means that the fault belongs to the text as a
        // whole, as with a missing end record.
        std::size_t line;
    } cases[] = {
        {"empty", "", 1024, "NoData", 0},
        {"only_blank_lines", "\n \n\r\n", 1024, "NoData", 0},
        {"no_data_records", ":020000040000FA\n" + kEnd, 1024, "NoData", 0},
        {"empty_data_records_only", ":0000000000\n" + kEnd, 1024, "NoData", 0},
        {"no_end_of_file", kRecord16 + "\n", 1024, "NoEnd", 0},
        {"s_records", "S00600004844521B\n", 1024, "NotRecord", 1},
        {"text_after_blank_lines", "\n\nhello\n", 1024, "NotRecord", 3},
        {"comment_then_a_cut_text", "; note\n" + kRecord16 + "\n", 1024, "NoEnd", 0},
        {"bad_checksum_on_the_last_line",
         kRecord16 + "\n:10001000000102030405060708090A0B0C0D0E0F69\n" + kEnd, 1024, "BadRecord",
         2},
        {"cut_line", kRecord16 + "\n:1000100000010203\n" + kEnd, 1024, "BadRecord", 2},
        {"endless_record", kRecord16 + "\n:" + std::string(1 << 20, 'A'), 1024, "BadRecord", 2},
        {"nuls_past_the_line_bound_on_a_data_record",
         kRecord16 + std::string(4096, '\0') + "\n" + kEnd, 1024, "BadRecord", 1},
        {"nuls_past_the_line_bound_on_a_damaged_end_record",
         kRecord16 + "\n:00000001FE" + std::string(4096, '\0'), 1024, "BadRecord", 2},
        {"overlap", kRecord16 + "\n" + kRecord16 + "\n" + kEnd, 1024, "NotContiguous", 2},
        {"record_after_the_end", kRecord16 + "\n" + kEnd + kRecord16 + "\n", 1024, "AfterEnd", 3},
        {"larger_than_allowed", kRecord16 + "\n" + kEnd, 15, "TooLarge", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        const auto image = Nyx::ReadHexImage(in, c.maxBytes);
        EXPECT_STREQ(ErrorName(image.error), c.error);
        EXPECT_EQ(image.line, c.line);
        // The part read before the fault must not be handed out, or a caller could take it for an
        // image.
        EXPECT_TRUE(image.bytes.empty());
    }
}

// A caller's stream that throws on its state changes reads like any other; one that cannot be
// read is refused.
TEST(HexImage, StreamStates) {
    const std::pair<std::string, const char*> texts[] = {
        {kRecord16 + "\n" + kEnd, "None"},
        {kRecord16 + "\n:" + std::string(600, 'A'), "BadRecord"},
        {kRecord16 + "\n;" + std::string(600, 'A') + "\n" + kEnd, "None"},
        {kRecord16 + "\n" + kEnd + std::string(600, '\0'), "None"},
    };
    for (const auto& [text, error] : texts) {
        std::istringstream in(text);
        // The state is still good at this point, so the call itself does not throw; from here on,
        // reaching the end or failing a read does. An exception that escaped ReadHexImage would
        // fail the test.
        in.exceptions(std::ios::failbit | std::ios::badbit | std::ios::eofbit);
        const auto image = Nyx::ReadHexImage(in, 1024);
        EXPECT_STREQ(ErrorName(image.error), error);
    }
    std::istringstream bad(kRecord16 + "\n" + kEnd);
    // This stream has no exception mask, so setstate marks it bad without throwing. The text is a
    // valid image, which leaves the stream's state as the sole reason for the refusal.
    bad.setstate(std::ios::badbit);
    EXPECT_STREQ(ErrorName(Nyx::ReadHexImage(bad, 1024).error), "Unreadable");
}

}  // namespace
