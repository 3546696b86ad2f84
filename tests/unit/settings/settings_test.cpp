/*
 * Pins the byte layout of the two connection settings blocks and the values decoded from it.
 * Ethernet blocks are 13 bytes, one DHCP byte and then address, netmask and gateway with their
 * octets in text order; serial blocks are a 4-byte little-endian signed rate. Table cases build a
 * block through constructors, setters or raw bytes, then compare both the bytes and the getters.
 * The rest covers refused input, class identifiers and the independence of copies. The two classes
 * treat odd lengths differently: Ethernet refuses short blocks and keeps extra bytes, while serial
 * pads or cuts to four.
 */
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nyx/connection/CS_ETH.h"
#include "nyx/connection/CS_RS422.h"

namespace {

using Nyx::CS_ETH;
using Nyx::CS_RS422;
using Nyx::IConnectionSettings;
using Bytes = std::vector<std::uint8_t>;

const Bytes kDefaultEth = {0x01, 0xC0, 0xA8, 0x01, 0x0A, 0xFF, 0xFF,
                           0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01};

// Checks the raw block and the decoded values together, so a setter that changed one and not the
// other would fail.
void ExpectEth(const CS_ETH& b, const Bytes& data, bool dhcp, const std::string& address,
               const std::string& netmask, const std::string& gateway) {
    EXPECT_EQ(b.GetData(), data);
    EXPECT_EQ(b.GetDHCP(), dhcp);
    EXPECT_EQ(b.GetAddress(), address);
    EXPECT_EQ(b.GetNetmask(), netmask);
    EXPECT_EQ(b.GetGateway(), gateway);
}

// A DHCP byte of 5 reads as on and stays 5 in the block, because bytes that were read are not
// normalised. Zero alone among the tested values reads as off.
TEST(EthernetSettings, BlocksAndValues) {
    struct Case {
        const char* name;
        // A factory rather than a finished object, so construction and setter calls run inside the
        // loop, under the case's trace.
        std::function<CS_ETH()> make;
        Bytes data;
        bool dhcp;
        const char *address, *netmask, *gateway;
    };
    const Case cases[] = {
        {"default", [] { return CS_ETH(); }, kDefaultEth, true, "192.168.1.10", "255.255.255.0",
         "192.168.1.1"},
        {"from values",
         [] { return CS_ETH(false, "10.77.0.2", "255.255.0.0", "10.77.0.1"); },
         {0x00, 0x0A, 0x4D, 0x00, 0x02, 0xFF, 0xFF, 0x00, 0x00, 0x0A, 0x4D, 0x00, 0x01},
         false,
         "10.77.0.2",
         "255.255.0.0",
         "10.77.0.1"},
        {"DHCP off leaves the rest",
         [] {
             CS_ETH b;
             b.SetDHCP(false);
             return b;
         },
         {0x00, 0xC0, 0xA8, 0x01, 0x0A, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01},
         false,
         "192.168.1.10",
         "255.255.255.0",
         "192.168.1.1"},
        {"setters, extreme octets",
         [] {
             CS_ETH b;
             b.SetAddress("255.254.128.127");
             b.SetNetmask("0.0.0.0");
             b.SetGateway("1.2.3.4");
             return b;
         },
         {0x01, 0xFF, 0xFE, 0x80, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04},
         true,
         "255.254.128.127",
         "0.0.0.0",
         "1.2.3.4"},
        {"bytes kept as read",
         [] {
             return CS_ETH(Bytes{0x05, 0xAC, 0x10, 0xFE, 0x01, 0xFF, 0xFF, 0xF0, 0x00, 0xAC, 0x10,
                                 0x00, 0x01});
         },
         {0x05, 0xAC, 0x10, 0xFE, 0x01, 0xFF, 0xFF, 0xF0, 0x00, 0xAC, 0x10, 0x00, 0x01},
         true,
         "172.16.254.1",
         "255.255.240.0",
         "172.16.0.1"},
        {"DHCP byte 0 is off",
         [] {
             return CS_ETH(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
         },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         false,
         "1.2.3.4",
         "5.6.7.8",
         "9.10.11.12"},
        {"longer block kept whole",
         [] {
             return CS_ETH(Bytes{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEE});
         },
         {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEE},
         true,
         "1.2.3.4",
         "5.6.7.8",
         "9.10.11.12"},
        {"setter re-encodes a block read with extra bytes",
         [] {
             CS_ETH b(Bytes{7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEE});
             b.SetGateway("9.9.9.9");
             return b;
         },
         {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9},
         true,
         "1.2.3.4",
         "5.6.7.8",
         "9.9.9.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectEth(c.make(), c.data, c.dhcp, c.address, c.netmask, c.gateway);
    }
}

// Covers octets above 255, a wrong number of parts, blanks at either end, letters, a sign, an IPv6
// address and empty text.
TEST(EthernetSettings, BadAddressTextThrowsAndChangesNothing) {
    using Setter = void (CS_ETH::*)(const std::string&);
    const Setter setters[] = {&CS_ETH::SetAddress, &CS_ETH::SetNetmask, &CS_ETH::SetGateway};
    const char* bad[] = {"10.0.0.300", "",         "1.2.3", "1.2.3.4.5", "a.b.c.d",
                         " 1.2.3.4",   "1.2.3.4 ", "::1",   "-1.2.3.4",  "1.2.3.256"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        for (Setter set : setters) {
            // Built anew for each pair of text and setter, so a change left by one failed call
            // cannot hide in the next check. DHCP off and a non-default netmask also reveal a fall
            // back to the defaults.
            CS_ETH b(false, "10.1.2.3", "255.255.255.128", "10.1.2.1");
            const Bytes before = b.GetData();
            EXPECT_THROW((b.*set)(text), boost::system::system_error);
            ExpectEth(b, before, false, "10.1.2.3", "255.255.255.128", "10.1.2.1");
        }
        // The constructor gets the bad text in one position at a time, with the other two valid,
        // so each argument is shown to be parsed.
        EXPECT_THROW(CS_ETH(true, text, "255.0.0.0", "10.0.0.1"), boost::system::system_error);
        EXPECT_THROW(CS_ETH(true, "10.0.0.2", text, "10.0.0.1"), boost::system::system_error);
        EXPECT_THROW(CS_ETH(true, "10.0.0.2", "255.0.0.0", text), boost::system::system_error);
    }
}

TEST(EthernetSettings, ShortBlockIsRefused) {
    const Bytes full = {0x00, 0x0A, 0x00, 0x00, 0x07, 0xFF, 0x00,
                        0x00, 0x00, 0x0A, 0x00, 0x00, 0x01};
    // Lengths 0 to 12, all below the 13 bytes of a whole block.
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes shorter(full.begin(), full.begin() + n);
        CS_ETH b(full);
        // Short data has two outcomes: SetData leaves the existing block as it was, while the
        // constructor, having no earlier block, gives the defaults.
        b.SetData(shorter);
        ExpectEth(b, full, false, "10.0.0.7", "255.0.0.0", "10.0.0.1");
        ExpectEth(CS_ETH(shorter), kDefaultEth, true, "192.168.1.10", "255.255.255.0",
                  "192.168.1.1");
    }
}

// The low byte comes first: 115200 is 0x0001C200, stored as 00 C2 01 00. Missing high bytes count
// as zero, so 00 4B is 0x4B00, or 19200, and an empty block is rate 0. With the top bit set the
// value is negative, down to INT_MIN for 00 00 00 80.
TEST(SerialSettings, BlocksAndRates) {
    struct Case {
        const char* name;
        std::function<CS_RS422()> make;
        Bytes data;
        int rate;
    };
    const Case cases[] = {
        {"default", [] { return CS_RS422(); }, {0x00, 0xC2, 0x01, 0x00}, 115200},
        {"from rate", [] { return CS_RS422(921600); }, {0x00, 0x10, 0x0E, 0x00}, 921600},
        {"set rate",
         [] {
             CS_RS422 b;
             b.SetBaudRate(9600);
             return b;
         },
         {0x80, 0x25, 0x00, 0x00},
         9600},
        {"negative rate", [] { return CS_RS422(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}, -2},
        {"short block padded",
         [] {
             return CS_RS422(Bytes{0x00, 0x4B});
         },
         {0x00, 0x4B, 0x00, 0x00},
         19200},
        {"empty block", [] { return CS_RS422(Bytes{}); }, {0, 0, 0, 0}, 0},
        {"long block cut",
         [] {
             return CS_RS422(Bytes{0x00, 0xC2, 0x01, 0x00, 0xAA, 0xBB});
         },
         {0x00, 0xC2, 0x01, 0x00},
         115200},
        {"top byte set",
         [] {
             return CS_RS422(Bytes{0x00, 0x00, 0x00, 0x80});
         },
         {0x00, 0x00, 0x00, 0x80},
         INT_MIN},
        {"all bytes set",
         [] {
             return CS_RS422(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
         },
         {0xFF, 0xFF, 0xFF, 0xFF},
         -1},
        {"SetData replaces the rate",
         [] {
             CS_RS422 b(57600);
             // Two bytes replace the full rate: the high half is filled with zeros, giving 0x2580,
             // or 9600.
             b.SetData(Bytes{0x80, 0x25});
             return b;
         },
         {0x80, 0x25, 0x00, 0x00},
         9600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CS_RS422 b = c.make();
        EXPECT_EQ(b.GetData(), c.data);
        EXPECT_EQ(b.GetBaudRate(), c.rate);
    }
}

TEST(SettingsBlocks, IdentsAreFixedPerClass) {
    const CS_ETH eth;
    const CS_RS422 serial;
    const IConnectionSettings& a = eth;
    const IConnectionSettings& b = serial;
    EXPECT_EQ(a.Ident(), "CS_ETH");
    EXPECT_EQ(b.Ident(), "CS_RS422");
    // Compares addresses, not text: a temporary with other values returns the same string object,
    // so the identifier belongs to the class and not to the instance.
    EXPECT_EQ(&a.Ident(), &CS_ETH(false, "1.1.1.1", "255.0.0.0", "1.1.1.2").Ident());
    EXPECT_EQ(&b.Ident(), &CS_RS422(300).Ident());
}

// Copies must be independent blocks: a change to either side stays on that side.
TEST(SettingsBlocks, CopiesAreIndependent) {
    CS_ETH eth;
    CS_ETH eth_copy(eth);
    CS_ETH eth_assigned(true, "1.1.1.1", "255.0.0.0", "1.1.1.2");
    eth_assigned = eth;
    eth_copy.SetAddress("10.0.0.9");
    eth_assigned.SetData(Bytes{0, 9, 9, 9, 9, 255, 255, 255, 255, 9, 9, 9, 1});
    // Both copies have changed by now and the source must still hold the defaults. The next step
    // changes the source and looks at the copies instead.
    ExpectEth(eth, kDefaultEth, true, "192.168.1.10", "255.255.255.0", "192.168.1.1");
    eth.SetDHCP(false);
    EXPECT_TRUE(eth_copy.GetDHCP());
    EXPECT_EQ(eth_copy.GetAddress(), "10.0.0.9");
    EXPECT_EQ(eth_assigned.GetAddress(), "9.9.9.9");

    CS_ETH& self = eth;
    // Self-assignment must keep the cleared DHCP flag, which differs from the default and so would
    // show a reset.
    eth = self;
    EXPECT_FALSE(eth.GetDHCP());
    CS_ETH moved(std::move(eth));
    EXPECT_FALSE(moved.GetDHCP());
    eth.SetGateway("192.168.1.254");  // a moved-from block is still a whole block
    EXPECT_EQ(eth.GetData().size(), 13u);

    CS_RS422 serial(9600);
    CS_RS422 serial_copy(serial);
    CS_RS422 serial_assigned;
    serial_assigned = serial;
    serial_copy.SetBaudRate(19200);
    // 00 96 is 0x9600, or 38400, so the source, the copy and the assigned block now hold three
    // different rates.
    serial_assigned.SetData(Bytes{0x00, 0x96});
    EXPECT_EQ(serial.GetBaudRate(), 9600);
    EXPECT_EQ(serial.GetData(), (Bytes{0x80, 0x25, 0x00, 0x00}));
    EXPECT_EQ(serial_copy.GetBaudRate(), 19200);
    EXPECT_EQ(serial_assigned.GetBaudRate(), 38400);
}

}  // namespace
