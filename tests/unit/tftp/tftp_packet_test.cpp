// Byte layouts of the TFTP packets and the limits of the fixed packet buffer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connection/TFTPPacket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Nyx::TFTPPacket;

// Copies just the used part of the buffer, so comparisons check the packet length as well as its
// content.
Bytes BytesOf(const TFTPPacket& p) {
    return Bytes(p.Data(), p.Data() + p.GetSize());
}

// Words are written high byte first: block 0x0102 becomes 1, 2. Requests hold the file name and
// the mode "octet", both zero-terminated.
TEST(TftpPacket, BuildersLayOutNetworkOrderFields) {
    const uint8_t payload[] = {0xDE, 0xAD, 0xBE};
    struct Case {
        const char* name;
        std::function<bool(TFTPPacket&)> build;
        Bytes expected;
        // Expected from GetBlockNumber, which gives 0 for packets without a block. An ERROR packet
        // has its code 5 in the same two bytes and must still report 0.
        uint16_t block;
    } cases[] = {
        {"RRQ",
         [](TFTPPacket& p) { return p.CreateRRQ("ab"); },
         {0, 1, 'a', 'b', 0, 'o', 'c', 't', 'e', 't', 0},
         0},
        {"WRQ",
         [](TFTPPacket& p) { return p.CreateWRQ("x"); },
         {0, 2, 'x', 0, 'o', 'c', 't', 'e', 't', 0},
         0},
        {"DATA",
         [&](TFTPPacket& p) { return p.CreateDATA(0x0102, payload, 3); },
         {0, 3, 1, 2, 0xDE, 0xAD, 0xBE},
         0x0102},
        {"empty DATA", [](TFTPPacket& p) { return p.CreateDATA(7, nullptr, 0); }, {0, 3, 0, 7}, 7},
        // Block numbers travel as their low 16 bits.
        {"DATA rollover",
         [](TFTPPacket& p) { return p.CreateDATA(65536 + 5, nullptr, 0); },
         {0, 3, 0, 5},
         5},
        {"ACK", [](TFTPPacket& p) { return p.CreateACK(0xFFFF); }, {0, 4, 0xFF, 0xFF}, 0xFFFF},
        {"ERROR",
         [](TFTPPacket& p) { return p.CreateERROR(5, "No"); },
         {0, 5, 0, 5, 'N', 'o', 0},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TFTPPacket p;
        p.CreateACK(99);  // builders start from a clear packet
        EXPECT_TRUE(c.build(p));
        EXPECT_EQ(BytesOf(p), c.expected);
        EXPECT_EQ(p.GetBlockNumber(), c.block);
        // Adding the flags as integers shows that the packet matches one kind and no other.
        const int kinds = p.IsRRQ() + p.IsWRQ() + p.IsDATA() + p.IsACK() + p.IsERROR();
        EXPECT_EQ(kinds, 1);
    }
}

TEST(TftpPacket, BufferLimitsAreNeverOverrun) {
    TFTPPacket p;
    // Fills the buffer to its last byte; the refused additions after it must leave the size at
    // Capacity.
    for (int i = 0; i < TFTPPacket::Capacity; ++i) ASSERT_TRUE(p.AddByte(static_cast<uint8_t>(i)));
    EXPECT_FALSE(p.AddByte(1));
    EXPECT_FALSE(p.AddWord(1));
    EXPECT_EQ(p.GetSize(), TFTPPacket::Capacity);
    EXPECT_EQ(p.GetByte(TFTPPacket::Capacity), 0);  // reads past the buffer give 0
    EXPECT_EQ(p.GetByte(-1), 0);
    EXPECT_FALSE(p.SetSize(TFTPPacket::Capacity + 1));

    // AddMemory is all or nothing.
    const Bytes block(600, 7);
    p.Clear();
    EXPECT_TRUE(p.AddMemory(block.data(), 600));
    // 600 more bytes do not fit, and none of them are added, so the size stays 600.
    EXPECT_FALSE(p.AddMemory(block.data(), 600));
    EXPECT_EQ(p.GetSize(), 600);

    // A file name too long for one packet gives no request rather than a truncated one.
    const std::string longName(TFTPPacket::Capacity, 'n');
    EXPECT_FALSE(p.CreateRRQ(longName.c_str()));
    // The 4-byte header and 1021 bytes make 1025. As block holds just 600 bytes, this call relies
    // on being refused before anything is copied.
    EXPECT_FALSE(p.CreateDATA(1, block.data(), 1021));
    EXPECT_TRUE(p.CreateDATA(1, block.data(), TFTPPacket::BlockSize));
    // A full block is the 4-byte header plus 512 bytes.
    EXPECT_EQ(p.GetSize(), 516);
}

TEST(TftpPacket, GetDataCopiesTheTailOnlyWhenItFits) {
    TFTPPacket p;
    const uint8_t payload[] = {1, 2, 3, 4, 5};
    p.CreateDATA(1, payload, 5);
    uint8_t out[8] = {};
    // The packet is 9 bytes long, 4 of header and 5 of payload. Offset 4 therefore needs room for
    // 5, offset 9 is the end and gives a valid empty tail, and offset 10 or -1 gives -1.
    struct Case {
        int offset, room, result;
    } cases[] = {
        {4, 8, 5}, {4, 5, 5}, {4, 4, -1}, {8, 8, 1}, {9, 8, 0}, {10, 8, -1}, {-1, 8, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " room " << c.room);
        EXPECT_EQ(p.GetData(c.offset, out, c.room), c.result);
        // CopyData reports the same outcome as a bool, and an empty tail counts as success.
        EXPECT_EQ(p.CopyData(c.offset, out, c.room), c.result >= 0);
    }
    // Copied again because the case at offset 8 has overwritten the first byte of out.
    ASSERT_EQ(p.GetData(4, out, 8), 5);
    EXPECT_EQ(Bytes(out, out + 5), Bytes(payload, payload + 5));
}

}  // namespace
