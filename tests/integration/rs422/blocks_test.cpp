// How a serial memory transfer splits into blocks, and the requests that carry them, read back
// with the simulated unit's own decoder.

#include <gtest/gtest.h>

#include <vector>

#include "connection/SerialTransfer.h"
#include "unitsim/Codec.h"
#include "unitsim/MemoryBlocks.h"

namespace Nyx {
namespace {

namespace ST = SerialTransfer;

// The frame built for a block goes through the unit's own framer, so the tests compare what a
// receiver would understand and not the sender's raw bytes. A frame that splits into two requests
// or yields none fails here.
Sim::Request Decode(HostReport report) {
    const auto& frame = report.GetFrameBytes();
    Sim::RequestFramer framer;
    auto out = framer.Push(frame.data(), frame.size());
    EXPECT_EQ(out.size(), 1u) << "the unit must read exactly one request";
    // Calling front() on an empty vector is undefined, so a frame that yields nothing gives a
    // default request and the caller's checks fail instead.
    return out.empty() ? Sim::Request{} : out.front();
}

// Padding rounds up to whole 64-byte blocks, and zero still takes one. The block sizes add up to
// the length asked for, not the padded one: 65 pads to 128 but splits into 64 and 1.
TEST(SerialBlocks, PaddingAndBlockSizes) {
    struct Case {
        int length;
        int64_t padded;
        std::vector<int> sizes;  // bytes of each block in turn
    } const cases[] = {
        {0, 64, {0}},       {1, 64, {1}},         {64, 64, {64}},
        {65, 128, {64, 1}}, {128, 128, {64, 64}}, {129, 192, {64, 64, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(ST::PaddedSize(c.length), c.padded);
        ST::Blocks b(c.length);
        ASSERT_EQ(b.Count(), static_cast<int>(c.sizes.size()));
        for (std::size_t i = 0; i < c.sizes.size(); ++i, b.Next()) {
            EXPECT_EQ(b.Number(), static_cast<int>(i) + 1);
            EXPECT_EQ(b.Index(), static_cast<int>(i));
            EXPECT_EQ(b.Remaining(), c.sizes[i]);
        }
        // Past the last block nothing moves on.
        b.Next();
        // The loop's own step has already called Next on the last block, so this is the second
        // call past the end; for 129 bytes Number stays 3.
        EXPECT_EQ(b.Number(), b.Count());
    }
}

// ADDR holds the low 16 bits of the block number and the context the 8 above them: 0x123456 gives
// 0x3456 and 0x12. The largest number tried, 0xFFFFFF, fills both.
TEST(SerialBlocks, BlockNumberTravelsInAddrAndContext) {
    struct Case {
        int block;
        uint16_t addr;
        uint8_t context;
    } const cases[] = {
        {0, 0, 0},
        {1, 1, 0},
        {65535, 0xFFFF, 0},
        {65536, 0, 1},
        {65537, 1, 1},
        {0x123456, 0x3456, 0x12},
        {0xFFFFFF, 0xFFFF, 0xFF},
    };
    const std::vector<uint8_t> payload(64, 0xA5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        const Sim::Request w = Decode(ST::BlockWrite(c.block, payload.data(), 64));
        EXPECT_EQ(w.fc, Sim::Blocks::Fc);
        EXPECT_FALSE(w.read);
        EXPECT_EQ(w.addr, c.addr);
        EXPECT_EQ(w.context, c.context);
        EXPECT_EQ(w.len, 64);
        EXPECT_EQ(w.payload, payload);
        EXPECT_EQ(Sim::BlockNumber(w), static_cast<uint32_t>(c.block));

        // A read carries its length in the header and no payload; length 1 is what the last block
        // of a 65-byte upload asks for.
        const Sim::Request r = Decode(ST::BlockRead(c.block, 1));
        EXPECT_EQ(r.fc, Sim::Blocks::Fc);
        EXPECT_TRUE(r.read);
        EXPECT_EQ(r.len, 1);
        EXPECT_TRUE(r.payload.empty());
        EXPECT_EQ(Sim::BlockNumber(r), static_cast<uint32_t>(c.block));
    }
}

TEST(SerialBlocks, UploadSetupReadsTheImageRecord) {
    for (int index : {0, 3, 0x1FFFF}) {
        const Sim::Request r = Decode(ST::UploadSetup(index));
        EXPECT_EQ(r.fc, 21);
        EXPECT_TRUE(r.read);
        EXPECT_EQ(r.context, 2);
        EXPECT_EQ(r.len, 49);
        // Only the low 16 bits of the index reach the address: 0x1FFFF arrives as 0xFFFF, and the
        // context stays 2 instead of taking the higher bits.
        EXPECT_EQ(r.addr, static_cast<uint16_t>(index & 0xFFFF));
    }
}

}  // namespace
}  // namespace Nyx
