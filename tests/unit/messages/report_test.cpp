/*
 * Checks how a report turns typed values into payload bytes and back, and how it prints itself.
 * Setters replace the payload and update LEN in the header, while getters go by the stored bytes
 * alone and ignore LEN. Short input gives zero or an empty result instead of an error, so the
 * tests pair exact byte patterns with the values they must yield. The dump tests fix the text to
 * the last space and check that the caller's stream settings survive.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "nyx/messages/IOReport.h"

namespace Nyx {
namespace {

using Bytes = std::vector<uint8_t>;

// Puts raw bytes behind a default header, so a getter can be tried on lengths that its own typed
// setter would never produce.
IOReport WithPayload(const Bytes& bytes) {
    IOReport r;
    r.SetPayload(bytes);
    return r;
}

TEST(ReportHeader, DefaultsAndCopy) {
    IOReport r;
    ReportHeader h = r.GetHeader();
    EXPECT_EQ(h.ID, 0xFF);
    EXPECT_EQ(h.HDR, 0);
    EXPECT_EQ(h.CONTEXT, 0);
    EXPECT_EQ(h.LEN, 0);
    EXPECT_EQ(h.ADDR, 0);

    // The values are in the order ID, HDR, CONTEXT, LEN, ADDR. The LEN of 0x1234 does not last:
    // SetPayload overwrites it with 2.
    h = {4, 0x81, 1, 0x1234, 0xBEEF};
    r.SetHeader(h);
    r.SetPayload(Bytes{1, 2});
    IOReport copy(r);
    // The original is changed after the copy was made; the copy must keep its own address and
    // payload bytes.
    r.HeaderRef().ADDR = 7;
    r.ClearPayload();
    EXPECT_EQ(copy.HeaderRef().ADDR, 0xBEEF);
    EXPECT_EQ(copy.HeaderRef().LEN, 2);
    EXPECT_EQ(copy.GetPayload<Bytes>(), (Bytes{1, 2}));
}

// Every setter stores little-endian bytes and sets LEN to their count.
TEST(IOReportPayload, SettersStoreLittleEndianBytesAndSetLen) {
    struct Case {
        const char* name;
        // A std::function lets the different SetPayload instantiations share one table; the int it
        // returns is the byte count the setter reports.
        std::function<int(IOReport&)> set;
        Bytes bytes;
    };
    // The floating-point rows are IEEE 754 patterns, lowest byte first: 1.0f is 0x3F800000 and
    // -2.0 is 0xC000000000000000. In the last row the string holds five characters, but storing
    // stops at the NUL, so two bytes remain.
    const Case cases[] = {
        {"signed char", [](IOReport& r) { return r.SetPayload<signed char>(-2); }, {0xFE}},
        {"char", [](IOReport& r) { return r.SetPayload<char>('A'); }, {0x41}},
        {"unsigned char", [](IOReport& r) { return r.SetPayload<unsigned char>(0x9C); }, {0x9C}},
        {"short", [](IOReport& r) { return r.SetPayload<short>(-2); }, {0xFE, 0xFF}},
        {"unsigned short",
         [](IOReport& r) { return r.SetPayload<unsigned short>(0x1234); },
         {0x34, 0x12}},
        {"int",
         [](IOReport& r) { return r.SetPayload<int>(0x12345678); },
         {0x78, 0x56, 0x34, 0x12}},
        {"unsigned int",
         [](IOReport& r) { return r.SetPayload<unsigned int>(0xA1B2C3D4u); },
         {0xD4, 0xC3, 0xB2, 0xA1}},
        {"float", [](IOReport& r) { return r.SetPayload<float>(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
        {"double",
         [](IOReport& r) { return r.SetPayload<double>(-2.0); },
         {0, 0, 0, 0, 0, 0, 0x00, 0xC0}},
        {"vector<short>",
         [](IOReport& r) {
             return r.SetPayload(std::vector<short>{1, -1});
         },
         {0x01, 0x00, 0xFF, 0xFF}},
        {"vector<unsigned int>",
         [](IOReport& r) { return r.SetPayload(std::vector<unsigned int>{0x01020304u}); },
         {0x04, 0x03, 0x02, 0x01}},
        {"vector<float>",
         [](IOReport& r) { return r.SetPayload(std::vector<float>{-1.0f}); },
         {0x00, 0x00, 0x80, 0xBF}},
        {"vector<unsigned char>",
         [](IOReport& r) {
             return r.SetPayload(Bytes{9, 8, 7});
         },
         {9, 8, 7}},
        {"empty vector", [](IOReport& r) { return r.SetPayload(std::vector<int>{}); }, {}},
        {"string", [](IOReport& r) { return r.SetPayload(std::string("Ab1")); }, {'A', 'b', '1'}},
        {"string with NUL",
         [](IOReport& r) { return r.SetPayload(std::string("ab\0cd", 5)); },
         {'a', 'b'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IOReport r;
        // Five bytes is longer than several of the cases, so leftovers of the old payload would
        // show up in the comparison.
        r.SetPayload(Bytes(5, 0xEE));  // replaced, not appended to
        const int n = c.set(r);
        EXPECT_EQ(r.GetPayload<Bytes>(), c.bytes);
        EXPECT_EQ(r.HeaderRef().LEN, c.bytes.size());
        EXPECT_EQ(n, static_cast<int>(c.bytes.size()));
    }
}

TEST(IOReportPayload, ScalarGettersNeedTheWholeValue) {
    const Bytes six = {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB};
    // Two bytes cannot fill an int, so the result is 0 and not the partial value 0x0201.
    EXPECT_EQ(WithPayload({0x01, 0x02}).GetPayload<int>(), 0);
    EXPECT_EQ(WithPayload(six).GetPayload<int>(), 0x12345678);
    // A value narrower than the payload is read from its front: 78 56 gives 0x5678, and the
    // remaining four bytes are ignored.
    EXPECT_EQ(WithPayload(six).GetPayload<unsigned short>(), 0x5678);
    EXPECT_EQ(WithPayload(six).GetPayload<short>(), 0x5678);
    EXPECT_EQ(WithPayload({0xFF, 0xFF}).GetPayload<short>(), -1);
    EXPECT_EQ(WithPayload({0x80}).GetPayload<signed char>(), -128);
    EXPECT_EQ(WithPayload({}).GetPayload<unsigned char>(), 0);
    EXPECT_EQ(WithPayload({1, 2, 3}).GetPayload<float>(), 0.0f);
    // Six bytes fall short of the eight a double needs. Two lines down, nine bytes are enough and
    // the ninth is ignored.
    EXPECT_EQ(WithPayload(six).GetPayload<double>(), 0.0);
    EXPECT_EQ(WithPayload({0, 0, 0x80, 0x3F}).GetPayload<float>(), 1.0f);
    EXPECT_EQ(WithPayload({0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x55}).GetPayload<double>(), 1.0);
}

TEST(IOReportPayload, VectorGettersDropATrailingPartialElement) {
    // Five bytes hold two whole shorts; the single 3 at the end is dropped, not padded to a third
    // element.
    EXPECT_EQ(WithPayload({1, 0, 2, 0, 3}).GetPayload<std::vector<short>>(),
              (std::vector<short>{1, 2}));
    EXPECT_EQ(WithPayload({1, 0, 0}).GetPayload<std::vector<int>>(), std::vector<int>{});
    EXPECT_TRUE(WithPayload({}).GetPayload<std::vector<double>>().empty());
    EXPECT_EQ(WithPayload({0xFF, 1}).GetPayload<std::vector<signed char>>(),
              (std::vector<signed char>{-1, 1}));

    // Round trip of values whose bytes would show a wrong byte order or a sign slip.
    IOReport r;
    const std::vector<double> doubles = {1.5, -0.0, std::numeric_limits<double>::max()};
    r.SetPayload(doubles);
    EXPECT_EQ(r.GetPayload<std::vector<double>>(), doubles);
    // 0x0102 would come back as 0x0201 if the byte order differed between setter and getter, and
    // 0xFFFE has its top bit set to expose sign extension.
    const std::vector<unsigned short> words = {0x0102, 0xFFFE};
    r.SetPayload(words);
    EXPECT_EQ(r.GetPayload<std::vector<unsigned short>>(), words);
}

// Reading stops at the first byte that is not an ASCII letter or digit, so text stored with spaces
// or punctuation does not come back whole.
TEST(IOReportPayload, StringIsTheLeadingRunOfLettersAndDigits) {
    struct Case {
        Bytes payload;
        std::string expected;
    } const cases[] = {
        {{'a', 'b', '-', '1'}, "ab"},   {{' ', 'a'}, ""},     {{}, ""},
        {{'A', 'z', '0', '9'}, "Az09"}, {{'x', 0, 'y'}, "x"}, {{'x', 0xC3, 0xA9}, "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WithPayload(c.payload).GetPayload<std::string>(), c.expected);
    }
}

TEST(IOReportPayload, ClearKeepsLenAndLenKeepsLowBits) {
    IOReport r;
    r.SetPayload(42);
    r.ClearPayload();
    // The literal 42 is an int, hence LEN 4. After clearing, LEN no longer describes the payload;
    // the getter sees no bytes and returns 0.
    EXPECT_EQ(r.HeaderRef().LEN, 4);
    EXPECT_EQ(r.GetPayload<int>(), 0);

    // 65537 is 0x10001: the returned count is complete, but the 16-bit LEN keeps just the low
    // half, which is 1.
    EXPECT_EQ(r.SetPayload(Bytes(65537, 1)), 65537);
    EXPECT_EQ(r.HeaderRef().LEN, 1);
}

std::string Dump(const IOReport& r) {
    std::ostringstream os;
    os << r;
    return os.str();
}

TEST(IOReportDump, ExactText) {
    IOReport def;
    EXPECT_EQ(Dump(def), "ID: ff   HDR: 00   CONTEXT: 00   ADDR: 00   LEN: 00\nDATA: ");

    IOReport r(ReportHeader{1, 0x80, 0, 0, 0x10});
    r.SetPayload(Bytes{0x34, 0x12});
    EXPECT_EQ(Dump(r), "ID: 01   HDR: 80   CONTEXT: 00   ADDR: 10   LEN: 02\nDATA: 34 12 ");

    // LEN is printed in hexadecimal, so 20 bytes show as 14. The line breaks after the seventeenth
    // byte, 10, and the space that follows each byte stays in front of the newline.
    Bytes twenty(20);
    for (int i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(i);
    IOReport big(ReportHeader{2, 0x40, 0, 0, 0xABCD});
    big.SetPayload(twenty);
    EXPECT_EQ(Dump(big),
              "ID: 02   HDR: 40   CONTEXT: 00   ADDR: abcd   LEN: 14\n"
              "DATA: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 \n"
              "11 12 13 ");
}

TEST(IOReportDump, LeavesTheStreamsFormatAsItWas) {
    IOReport r;
    r.SetPayload(Bytes{0xAB});
    std::ostringstream os;
    // 26 must come out in decimal and padded with the caller's '*'; a leaked hex flag would print
    // 1a, and 255 would print as ff.
    os << std::setfill('*') << r << ' ' << std::setw(4) << 26 << ' ' << 255;
    EXPECT_EQ(os.str(), "ID: ff   HDR: 00   CONTEXT: 00   ADDR: 00   LEN: 01\nDATA: ab  **26 255");
}

}  // namespace
}  // namespace Nyx
