// Parsing the text a unit answers the discovery broadcast with.
#include <gtest/gtest.h>

#include <string>

#include "connection/DiscoveryAnswer.h"

namespace Nyx {
namespace {

using Mac = std::array<uint8_t, 6>;

// One answer text and the fields expected from it; a field whose line is missing from the answer
// is expected to stay empty, or all zero for the MAC.
struct Case {
    const char* name;
    std::string answer;
    std::string sno;
    Mac mac;
    std::string reqIp;
};

// GoogleTest finds this overload through the argument's type and prints the short case name in
// failure messages instead of dumping the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class DiscoveryAnswer : public ::testing::TestWithParam<Case> {};

TEST_P(DiscoveryAnswer, Parses) {
    const Case& c = GetParam();
    InterfaceConnectionDetail d;
    ParseDiscoveryAnswer(reinterpret_cast<const uint8_t*>(c.answer.data()), c.answer.size(), d);
    EXPECT_EQ(d.sno, c.sno);
    EXPECT_EQ(d.mac, c.mac);
    EXPECT_EQ(d.reqIp, c.reqIp);
    // The parser leaves ip empty even when the answer has a ReqIP line, because that text goes to
    // reqIp.
    EXPECT_TRUE(d.ip.empty());
}

// In the case "MAC: 123:456:789:abc", byte 0 starts at offset 5 and reads 123, kept as 0x23. Byte
// 1 starts at offset 8, on a colon, and gives 0. Bytes 2, 3 and 4 start at 11, 14 and 17 and read
// 6, 89 and abc, the last kept as 0xbc. Byte 5 would start at 20, past the text, and stays 0.
const Case kCases[] = {
    {"Standard", "SNO: Nyx123\r\nMAC: 00:1a:2B:3c:4d:ff\r\nReqIP: 10.1.2.3\r\n", "Nyx123",
     Mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xff}, "10.1.2.3"},
    {"AnyOrder", "ReqIP: x\r\nMAC: 01:02:03:04:05:06\r\nSNO: A\r\n", "A", Mac{1, 2, 3, 4, 5, 6},
     "x"},
    // The character before each line feed is taken for a carriage return.
    {"BareLineFeedLosesLastCharacter", "SNO: Nyx123\nReqIP: 1.2.3.4\n", "Nyx12", Mac{}, "1.2.3."},
    {"TextAfterLastLineFeedIgnored", "SNO: Nyx1\r\nReqIP: 1.2.3.4", "Nyx1", Mac{}, ""},
    {"NoLineFeedAtAll", "SNO: Nyx1", "", Mac{}, ""},
    {"Empty", "", "", Mac{}, ""},
    {"MissingSerial", "MAC: 01:02:03:04:05:06\r\n", "", Mac{1, 2, 3, 4, 5, 6}, ""},
    {"PrefixOnly", "SNO: \nSNO:\nReqIP: \r\n", "", Mac{}, ""},
    {"OneCharacterField", "SNO: X\r\n", "X", Mac{}, ""},
    {"ShortMacLine", "MAC: 0a:0b\r\n", "", Mac{0x0a, 0x0b}, ""},
    {"MacPrefixOnly", "MAC: \n", "", Mac{}, ""},
    // Byte i is read at 5 + 3i, as far as its digits go, keeping the low eight bits.
    {"MacGroupsAreReadByPosition", "MAC: 123:456:789:abc\r\n", "",
     Mac{0x23, 0, 0x06, 0x89, 0xbc, 0}, ""},
    {"NonHexMacGroup", "MAC: zz:01:02:03:04:05\r\n", "", Mac{0x00, 0x01, 0x02, 0x03, 0x04, 0x05},
     ""},
    {"PrefixIsCaseSensitive", "sno: a\r\nMac: 01:02:03:04:05:06\r\n", "", Mac{}, ""},
    {"LaterLineWins", "SNO: first\r\nSNO: second\r\n", "second", Mac{}, ""},
    {"OtherLinesIgnored", "Hello\r\n\r\nSNO: ok\r\n", "ok", Mac{}, ""},
};

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Answers, DiscoveryAnswer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveryAnswerBytes, NulBytesAndHighBytesAreKeptInFields) {
    // The explicit length keeps the text from ending at the embedded NUL: 5 bytes of prefix, 4 of
    // field and 2 of line ending make 11.
    const std::string answer("SNO: a\0b\xff\r\n", 11);
    InterfaceConnectionDetail d;
    ParseDiscoveryAnswer(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), d);
    EXPECT_EQ(d.sno, std::string("a\0b\xff", 4));
}

TEST(DiscoveryAnswerBytes, PortStringIsSerialColonAddress) {
    InterfaceConnectionDetail d;
    d.ip = "10.77.0.2";
    // The colon is written even when the serial is empty, so the result then starts with it.
    EXPECT_EQ(DiscoveryPortString(d), ":10.77.0.2");
    d.sno = "Nyx1";
    EXPECT_EQ(DiscoveryPortString(d), "Nyx1:10.77.0.2");
}

}  // namespace
}  // namespace Nyx
