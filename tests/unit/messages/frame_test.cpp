/*
 * Checks how request frames are built and how reply frames are parsed, down to single bytes. A
 * slow reference CRC verifies the Crc16 class and also signs the replies that ReplyFrame builds,
 * so the parser is not tested against the code it relies on. HostReport turns a function code, a
 * read flag and an address into a header and then a frame. DeviceReport takes a reply one byte at
 * a time through Feed, and the tests inspect its status, header and payload at chosen points.
 */
#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "messages/Crc16.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"

namespace Nyx {
namespace {

using Bytes = std::vector<uint8_t>;

// Bit-at-a-time CRC straight from the algorithm's definition: the reference the table-driven
// codec is checked against, and the source of the reply frames below.
uint16_t ReferenceCrc(const Bytes& bytes) {
    uint32_t crc = 0;
    for (uint8_t b : bytes) {
        crc ^= static_cast<uint32_t>(b) << 8;
        for (int i = 0; i < 8; ++i) {
            // crc is wider than 16 bits so that the bit shifted out can be tested. For the single
            // byte 0x01, crc starts at 0x0100 and reaches 0x8000 after seven shifts; the eighth
            // gives 0x10000, which the XOR and mask turn into 0x8005.
            crc <<= 1;
            if (crc & 0x10000) crc = (crc ^ 0x8005) & 0xFFFF;
        }
    }
    return static_cast<uint16_t>(crc);
}

// Builds header, payload and CRC in wire order, with LEN, ADDR and CRC low byte first; the total
// is the payload size plus nine. The CRC covers everything before it, start byte included, so it
// is computed before its own bytes are appended.
Bytes ReplyFrame(uint8_t start, uint8_t hdr, uint16_t addr, const Bytes& payload) {
    Bytes f = {start,
               hdr,
               0,
               static_cast<uint8_t>(payload.size()),
               static_cast<uint8_t>(payload.size() >> 8),
               static_cast<uint8_t>(addr),
               static_cast<uint8_t>(addr >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t crc = ReferenceCrc(f);
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

void Feed(DeviceReport& r, const Bytes& bytes) {
    for (uint8_t b : bytes) r.ParseByte(b);
}

class FrameTest : public ::testing::Test {
  protected:
    // This switches off the process-wide Boost.Log core, so logging stays off for tests that run
    // afterwards.
    void SetUp() override { boost::log::core::get()->set_logging_enabled(false); }
};

TEST(Crc16, CheckValueAndAgreementWithTheDefinition) {
    const std::string digits = "123456789";
    const auto* data = reinterpret_cast<const uint8_t*>(digits.data());
    EXPECT_EQ(Crc16::Of(data, digits.size()), 0xFEE8);
    EXPECT_EQ(Crc16::OfBytewise(data, digits.size()), 0xFEE8);

    // Building from a queue consumes it. Compute starts over each time, so an empty queue gives 0
    // and not the earlier 0xFEE8.
    std::queue<uint8_t> q;
    for (char c : digits) q.push(static_cast<uint8_t>(c));
    Crc16 crc(q);
    EXPECT_EQ(crc.GetValue(), 0xFEE8);
    EXPECT_TRUE(q.empty());

    std::queue<uint8_t> empty;
    crc.Compute(empty);
    EXPECT_EQ(crc.GetValue(), 0);

    // Every length around the eight-byte blocks, so the tail and block paths both get checked.
    std::mt19937 rng(7);
    // The fixed seed makes a failure repeatable. Lengths run from 0, where there is nothing to
    // read, to 69, which is eight full blocks and five tail bytes.
    for (std::size_t n = 0; n < 70; ++n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        EXPECT_EQ(Crc16::Of(b.data(), b.size()), ReferenceCrc(b)) << n;
        EXPECT_EQ(Crc16::OfBytewise(b.data(), b.size()), ReferenceCrc(b)) << n;
    }
}

// The rows fit one pattern: HDR is the read flag plus the low four bits of the function code, ID
// is 4 if bit 0x10 is set and 1 otherwise, and CONTEXT is bit 0x20. Code 49 is 0x31, so a read
// gives ID 4, HDR 0x81 and CONTEXT 1. LEN varies with the code, the direction and, for 32 and 48,
// the address.
TEST(HostReportHeader, FunctionCodeTable) {
    struct Case {
        uint8_t fc, read;
        uint16_t addr;
        uint8_t id, hdr, context;
        uint16_t len;
    } const cases[] = {
        {17, 0x80, 0, 4, 0x81, 0, 2},  {33, 0x00, 0, 1, 0x01, 1, 2},  {48, 0x80, 2, 4, 0x80, 1, 4},
        {48, 0x80, 0, 4, 0x80, 1, 4},  {48, 0x80, 1, 4, 0x80, 1, 2},  {48, 0x80, 3, 4, 0x80, 1, 0},
        {32, 0x00, 0, 1, 0x00, 1, 1},  {32, 0x00, 1, 1, 0x00, 1, 0},  {0, 0x80, 0, 1, 0x80, 0, 2},
        {1, 0x80, 0, 1, 0x81, 0, 1},   {2, 0x80, 0, 1, 0x82, 0, 0},   {3, 0x00, 0, 1, 0x03, 0, 2},
        {4, 0x80, 0, 1, 0x84, 0, 16},  {4, 0x00, 0, 1, 0x04, 0, 2},   {5, 0x00, 0, 1, 0x05, 0, 2},
        {6, 0x80, 0, 1, 0x86, 0, 64},  {7, 0x80, 5, 1, 0x87, 0, 2},   {8, 0x00, 0, 1, 0x08, 0, 2},
        {9, 0x80, 0, 1, 0x89, 0, 0},   {10, 0x80, 0, 1, 0x8A, 0, 16}, {10, 0x00, 0, 1, 0x0A, 0, 2},
        {11, 0x80, 0, 1, 0x8B, 0, 16}, {11, 0x00, 0, 1, 0x0B, 0, 2},  {12, 0x00, 0, 1, 0x0C, 0, 2},
        {13, 0x80, 0, 1, 0x8D, 0, 0},  {14, 0x00, 0, 1, 0x0E, 0, 0},  {15, 0x00, 0, 1, 0x0F, 0, 2},
        {16, 0x00, 0, 4, 0x00, 0, 0},  {18, 0x00, 0, 4, 0x02, 0, 64}, {19, 0x80, 16, 4, 0x83, 0, 0},
        {20, 0x80, 0, 4, 0x84, 0, 8},  {21, 0x80, 0, 4, 0x85, 0, 0},  {25, 0x00, 0, 4, 0x09, 0, 0},
        {34, 0x00, 0, 1, 0x02, 1, 0},  {47, 0x00, 0, 1, 0x0F, 1, 0},  {49, 0x80, 0, 4, 0x81, 1, 0},
        {255, 0x80, 9, 4, 0x8F, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("fc " + std::to_string(c.fc) + " read " + std::to_string(c.read) + " addr " +
                     std::to_string(c.addr));
        const HostReport r(c.fc, c.read, c.addr);
        const ReportHeader& h = r.HeaderRef();
        EXPECT_EQ(h.ID, c.id);
        EXPECT_EQ(h.HDR, c.hdr);
        EXPECT_EQ(h.CONTEXT, c.context);
        EXPECT_EQ(h.LEN, c.len);
        EXPECT_EQ(h.ADDR, c.addr);
        EXPECT_TRUE(r.GetPayload<Bytes>().empty());
    }
    EXPECT_EQ(HostReport(17, 0x80).HeaderRef().ADDR, 0);
}

TEST_F(FrameTest, FrameExamplesAndSizes) {
    // The last two bytes are CRC 0x54C8, low byte first. LEN is 2 although no payload follows.
    HostReport read(17, 0x80, 0);
    EXPECT_EQ(read.GetFrameBytes(), (Bytes{0x04, 0x81, 0x00, 0x02, 0x00, 0x00, 0x00, 0xc8, 0x54}));

    HostReport write(17, 0x00, 0x47);
    write.SetPayload(Bytes{0x34, 0x12});
    EXPECT_EQ(write.GetFrameBytes(),
              (Bytes{0x04, 0x01, 0x00, 0x02, 0x00, 0x47, 0x00, 0x34, 0x12, 0xf7, 0xad}));

    // Seven header bytes, 64 of payload and two of CRC make 73.
    HostReport block(18, 0x00, 0x100);
    block.SetPayload(Bytes(64, 0x5A));
    const Bytes& f = block.GetFrameBytes();
    ASSERT_EQ(f.size(), 73u);
    EXPECT_EQ(f[3], 64);
    EXPECT_EQ(f[4], 0);
    EXPECT_EQ(ReferenceCrc(Bytes(f.begin(), f.end() - 2)), f[71] | (f[72] << 8));

    // The frame's size comes from the payload held, not from LEN: this read names 64 bytes and is
    // still nine long.
    HostReport longRead(6, 0x80, 0);
    EXPECT_EQ(longRead.GetFrameBytes().size(), 9u);
    EXPECT_EQ(longRead.GetFrameBytes()[3], 64);
}

// An empty result is the refusal, so a caller has to check for it before sending. 64 bytes is the
// largest payload that gets framed.
TEST_F(FrameTest, PayloadOverSixtyFourBytesIsNotFramed) {
    HostReport r(18, 0x00, 0);
    r.SetPayload(Bytes(65, 1));
    EXPECT_TRUE(r.GetFrameBytes().empty());
    // A copy is just as refused; trimming the payload makes it sendable again.
    HostReport copy(r);
    EXPECT_TRUE(copy.GetFrameBytes().empty());
    HostReport trimmed(r);
    trimmed.SetPayload(Bytes(64, 1));
    EXPECT_EQ(trimmed.GetFrameBytes().size(), 73u);
}

TEST_F(FrameTest, FrameIsCachedAndCopiesFrameAfresh) {
    HostReport r(17, 0x00, 0x47);
    r.SetPayload(Bytes{0x34, 0x12});
    // Taken by value, so the comparison below is against the old bytes. SetPayload does not
    // refresh a frame already built, so the payload has to be set before the first GetFrameBytes.
    const Bytes first = r.GetFrameBytes();
    r.SetPayload(Bytes{0x00});
    EXPECT_EQ(r.GetFrameBytes(), first);

    // The copy frames the current one-byte payload: 7 + 1 + 2 is 10 bytes, with the payload at
    // index 7.
    HostReport copy(r);
    EXPECT_EQ(copy.GetFrameBytes().size(), 10u);
    EXPECT_EQ(copy.GetFrameBytes()[7], 0x00);

    // Assignment must drop the frame its target has already built, and must not take over r's
    // cached eleven bytes either.
    HostReport assigned;
    assigned.GetFrameBytes();  // built from the default header
    assigned = r;
    EXPECT_EQ(assigned.GetFrameBytes(), copy.GetFrameBytes());
}

struct ParseCase {
    const char* name;
    Bytes bytes;
    bool done, crcError, startError;
    uint8_t id;
    uint16_t len;
    uint16_t addr;
    Bytes payload;
};

TEST(DeviceReportParser, ByteByByte) {
    const Bytes empty = ReplyFrame(0x02, 0x40, 0, {});
    const Bytes four = ReplyFrame(0x05, 0x40, 0x1234, {1, 2, 3, 4});
    Bytes badCrc = four;
    badCrc.back() ^= 0x01;
    Bytes noiseThenFrame = {0x00, 0xFF, 0x04};
    noiseThenFrame.insert(noiseThenFrame.end(), four.begin(), four.end());
    Bytes twoFrames = empty;
    twoFrames.insert(twoFrames.end(), four.begin(), four.end());
    // Seven header bytes and two of the four payload bytes, so LEN and ADDR are known while the
    // payload is still {1, 2}.
    const Bytes partial(four.begin(), four.begin() + 9);

    // Header and payload are checked for unfinished and corrupt replies too. With only noise, ID
    // reads 0xFF, so a rejected byte does not end up in the header.
    const ParseCase cases[] = {
        {"LEN 0 complete after 9 bytes", empty, true, false, false, 0x02, 0, 0, {}},
        {"LEN 4 complete after 13 bytes", four, true, false, false, 0x05, 4, 0x1234, {1, 2, 3, 4}},
        {"start byte 0x49", ReplyFrame(0x49, 0x40, 1, {7}), true, false, false, 0x49, 1, 1, {7}},
        {"bad CRC keeps what was received",
         badCrc,
         true,
         true,
         false,
         0x05,
         4,
         0x1234,
         {1, 2, 3, 4}},
        {"noise before the start byte",
         noiseThenFrame,
         true,
         false,
         false,
         0x05,
         4,
         0x1234,
         {1, 2, 3, 4}},
        {"bytes after completion are ignored", twoFrames, true, false, false, 0x02, 0, 0, {}},
        {"frame stops arriving", partial, false, false, false, 0x05, 4, 0x1234, {1, 2}},
        {"only noise", {0x00, 0x01, 0x04}, false, false, true, 0xFF, 0, 0, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceReport r;
        Feed(r, c.bytes);
        EXPECT_EQ(r.Done(), c.done);
        EXPECT_EQ(r.IsCrcError(), c.crcError);
        EXPECT_EQ(r.IsStartError(), c.startError);
        EXPECT_EQ(r.HeaderRef().ID, c.id);
        EXPECT_EQ(r.HeaderRef().LEN, c.len);
        EXPECT_EQ(r.HeaderRef().ADDR, c.addr);
        EXPECT_EQ(r.GetPayload<Bytes>(), c.payload);
    }
}

TEST(DeviceReportParser, StatusMovesByteByByte) {
    DeviceReport r;
    EXPECT_FALSE(r.IsStartError());
    r.ParseByte(0x00);
    EXPECT_TRUE(r.IsStartError());
    r.ParseByte(0x02);
    EXPECT_FALSE(r.IsStartError());
    EXPECT_FALSE(r.Done());

    // A frame split anywhere completes the same way; a copy taken mid-frame carries on alone.
    const Bytes frame = ReplyFrame(0x02, 0x40, 0x20, {0xAA, 0xBB, 0xCC});
    // Both halves get at least one of the 12 bytes, so the cuts fall in header, payload and CRC
    // alike. The last check shows that feeding the copy leaves the first parser alone.
    for (std::size_t split = 1; split < frame.size(); ++split) {
        DeviceReport first;
        Feed(first, Bytes(frame.begin(), frame.begin() + split));
        EXPECT_FALSE(first.Done()) << split;
        DeviceReport second(first);
        Feed(second, Bytes(frame.begin() + split, frame.end()));
        EXPECT_TRUE(second.Done()) << split;
        EXPECT_FALSE(second.IsCrcError()) << split;
        EXPECT_EQ(second.GetPayload<Bytes>(), (Bytes{0xAA, 0xBB, 0xCC})) << split;
        EXPECT_FALSE(first.Done()) << split;
    }

    // Nothing changes after completion, not even the header.
    DeviceReport done;
    Feed(done, frame);
    // Kept as a separate copy, since a reference would change along with the report and the checks
    // below would prove nothing.
    const ReportHeader before = done.GetHeader();
    Feed(done, ReplyFrame(0x05, 0x10, 0x99, {1}));
    EXPECT_EQ(done.HeaderRef().ID, before.ID);
    EXPECT_EQ(done.HeaderRef().HDR, before.HDR);
    EXPECT_EQ(done.HeaderRef().ADDR, before.ADDR);
    EXPECT_EQ(done.GetPayload<Bytes>().size(), 3u);

    // After a reset the parser takes a new frame.
    done.ResetParser();
    EXPECT_FALSE(done.Done());
    Feed(done, ReplyFrame(0x05, 0x40, 0x99, {1}));
    EXPECT_TRUE(done.Done());
    EXPECT_EQ(done.HeaderRef().ADDR, 0x99);
    EXPECT_FALSE(done.IsCrcError());
}

// A reply handed over by moving carries its header, payload and parser state, mid-frame too;
// the report it came from stays usable, with an empty payload.
TEST(DeviceReportParser, MovedReplyCarriesOnAndLeavesAUsableSource) {
    const Bytes frame = ReplyFrame(0x02, 0x40, 0x20, {0xAA, 0xBB, 0xCC});
    // Cuts after the first payload byte, after the first CRC byte and after the whole frame, where
    // the second Feed gets nothing.
    for (std::size_t split : {std::size_t{8}, std::size_t{11}, frame.size()}) {
        DeviceReport source;
        Feed(source, Bytes(frame.begin(), frame.begin() + split));
        DeviceReport moved(std::move(source));
        Feed(moved, Bytes(frame.begin() + split, frame.end()));
        EXPECT_TRUE(IsGoodReply(moved)) << split;
        EXPECT_EQ(moved.GetPayload<Bytes>(), (Bytes{0xAA, 0xBB, 0xCC})) << split;
        EXPECT_TRUE(source.GetPayload<Bytes>().empty()) << split;
        EXPECT_EQ(source.HeaderRef().ADDR, 0x20) << split;

        DeviceReport assigned;
        assigned = std::move(moved);
        EXPECT_TRUE(IsGoodReply(assigned)) << split;
        EXPECT_EQ(assigned.GetPayload<Bytes>().size(), 3u) << split;
    }
}

// In these rows 0x80 is the interlock alarm, 0x10 the error flag, 0x40 the acknowledgement, and
// 0x20 means NAK unless 0x40 is set too; with neither, the reply is unacknowledged. So 0x30 is
// both error and NAK, while 0x60 is good. A good reply needs 0x40, no 0x10 and a matching CRC. The
// interlock alarm does not spoil it, as 0xC0 shows, and 0x4F shows the low four bits being
// ignored.
TEST(DeviceReportFlags, EachCombination) {
    struct Case {
        uint8_t hdr;
        bool corrupt;
        bool interlock, error, nak, unack, good;
    } const cases[] = {
        {0x40, false, false, false, false, false, true},
        {0x60, false, false, false, false, false, true},
        {0x20, false, false, false, true, false, false},
        {0x00, false, false, false, false, true, false},
        {0x50, false, false, true, false, false, false},
        {0x30, false, false, true, true, false, false},
        {0x10, false, false, true, false, true, false},
        {0x70, false, false, true, false, false, false},
        {0xC0, false, true, false, false, false, true},
        {0x80, false, true, false, false, true, false},
        {0xA0, false, true, false, true, false, false},
        {0x4F, false, false, false, false, false, true},
        {0x40, true, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("HDR " + std::to_string(c.hdr) + (c.corrupt ? " bad CRC" : ""));
        Bytes frame = ReplyFrame(0x02, c.hdr, 0, {1, 2});
        // Damages just the low CRC byte, so the HDR flags still decode as usual.
        if (c.corrupt) frame[frame.size() - 2] ^= 0xFF;
        DeviceReport r;
        Feed(r, frame);
        ASSERT_TRUE(r.Done());
        EXPECT_EQ(r.IsCrcError(), c.corrupt);
        EXPECT_EQ(r.IsInterlockAlarm(), c.interlock);
        EXPECT_EQ(r.HasErrorFlag(), c.error);
        EXPECT_EQ(r.IsNAK(), c.nak);
        EXPECT_EQ(r.IsUnacknowledged(), c.unack);
        EXPECT_EQ(IsGoodReply(r), c.good);
    }
    // An incomplete reply is never good, whatever its flags so far.
    DeviceReport partial;
    Feed(partial, {0x02, 0x40, 0x00});
    EXPECT_FALSE(IsGoodReply(partial));
    EXPECT_FALSE(IsGoodReply(DeviceReport()));
}

}  // namespace
}  // namespace Nyx
