/*
 * Checks the wire format of requests and interrupts byte by byte. Requests are built with
 * EncodeRequest and fed to a RequestFramer, which keeps partial input between Push calls and
 * returns the requests completed so far. Interrupt frames are built by the InterruptFrame
 * overloads and read back with the test helper ParseReply, since they share the layout of replies.
 * The CRC routine is checked on its own first, because the frame tests depend on it.
 */
#include "unitsim/Codec.h"

#include <gtest/gtest.h>

#include <string>

#include "sim_test_util.h"

using namespace Nyx::Sim;

TEST(UnitSimCodec, CrcCheckValue) {
    const std::string digits = "123456789";
    // 0xFEE8 is the published check value of CRC-16/UMTS for the digits 1 to 9, so a wrong
    // polynomial, bit order or start value shows up here.
    EXPECT_EQ(Crc16Umts(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xFEE8);
    // With no bytes to process the start value 0 comes back, and the pointer is not needed.
    EXPECT_EQ(Crc16Umts(nullptr, 0), 0);
}

// The two request frames the host is known to send, decoded field by field and rebuilt.
TEST(UnitSimCodec, RequestExamples) {
    struct Case {
        Bytes frame;
        int fc;
        bool read;
        uint16_t len, addr;
        Bytes payload;
    } cases[] = {
        {{0x04, 0x81, 0x00, 0x02, 0x00, 0x00, 0x00, 0xc8, 0x54}, 17, true, 2, 0, {}},
        {{0x04, 0x01, 0x00, 0x02, 0x00, 0x47, 0x00, 0x34, 0x12, 0xf7, 0xad},
         17,
         false,
         2,
         0x47,
         {0x34, 0x12}},
    };
    // A read states how many bytes it wants but carries none, so its frame is 7 header bytes and 2
    // of CRC; the write adds its 2 payload bytes to make 11.
    for (const auto& c : cases) {
        RequestFramer framer;
        auto reqs = framer.Push(c.frame.data(), c.frame.size());
        ASSERT_EQ(reqs.size(), 1u);
        const Request& r = reqs[0];
        EXPECT_EQ(r.raw, c.frame);
        EXPECT_EQ(r.fc, c.fc);
        EXPECT_EQ(r.read, c.read);
        EXPECT_EQ(r.len, c.len);
        EXPECT_EQ(r.addr, c.addr);
        EXPECT_EQ(r.payload, c.payload);
        // Encoding the decoded fields must reproduce the whole frame, CRC included, so encoder and
        // framer cannot drift apart.
        EXPECT_EQ(EncodeRequest(c.fc, c.read, c.addr, c.len, c.payload), c.frame);
    }
}

TEST(UnitSimCodec, FunctionCodeFromHeader) {
    struct Case {
        uint8_t id, hdr, context;
        int fc;
    } cases[] = {
        {4, 0x81, 0, 17},
        {1, 0x87, 0, 7},
        {1, 0x00, 1, 32},
        {1, 0x01, 1, 33},
        {4, 0x80, 1, 48},
        {4, 0x09, 0, 25},
        {1, 0x00, 0, 0},
        {4, 0x00, 0, 16},
        // CONTEXT carries address bits or a sub-command for these codes, not bit 0x20.
        {1, 0x02, 1, 2},
        {1, 0x0D, 3, 13},
        {4, 0x02, 1, 18},
        {4, 0x85, 2, 21},
        {4, 0x07, 9, 23},
    };
    // The code is the low four bits of the header, plus 16 for id 4, plus 32 when bit 0 of the
    // context counts as part of it. So id 4, header 0x80 and context 1 give 0 + 16 + 32 = 48.
    for (const auto& c : cases) {
        EXPECT_EQ(FunctionCode(c.id, c.hdr, c.context), c.fc)
            << int(c.id) << " " << int(c.hdr) << " " << int(c.context);
    }
    // Every code the host sends survives a round trip through a request frame.
    for (int fc : {0, 1, 2, 5, 6, 7, 9, 13, 15, 17, 18, 19, 20, 21, 24, 25, 32, 33, 48}) {
        RequestFramer framer;
        const Bytes f = EncodeRequest(fc, false, 3, 1, {0xAA});
        auto reqs = framer.Push(f.data(), f.size());
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].fc, fc);
    }
}

TEST(UnitSimCodec, FramerResynchronises) {
    const Bytes read0 = EncodeRequest(17, true, 0, 2);
    const Bytes write47 = EncodeRequest(17, false, 0x47, 2, {0x34, 0x12});
    // This frame is well formed up to its last byte, where one flipped bit makes only the CRC
    // wrong.
    Bytes badCrc = EncodeRequest(7, true, 5, 8);
    badCrc.back() ^= 0x01;
    // A write header claiming more than a request can carry.
    const Bytes tooLong = {0x01, 0x06, 0x00, 0x41, 0x00, 0x00, 0x00};

    Bytes stream = {0x00, 0x00, 0x00};  // padding, as after a send time-out
    stream.insert(stream.end(), read0.begin(), read0.end());
    stream.insert(stream.end(), {0x00, 0x00});
    stream.insert(stream.end(), badCrc.begin(), badCrc.end());
    stream.insert(stream.end(), tooLong.begin(), tooLong.end());
    stream.insert(stream.end(), write47.begin(), write47.end());

    // Fed one byte at a time, the framer must give the same two requests as in one piece.
    for (bool byteWise : {false, true}) {
        // Each pass needs a new framer, because buffered bytes and counters carry over between
        // Push calls.
        RequestFramer framer;
        std::vector<Request> reqs;
        if (byteWise) {
            for (uint8_t b : stream) {
                for (auto& r : framer.Push(&b, 1)) reqs.push_back(r);
            }
        } else {
            reqs = framer.Push(stream.data(), stream.size());
        }
        ASSERT_EQ(reqs.size(), 2u) << byteWise;
        EXPECT_EQ(reqs[0].raw, read0);
        EXPECT_EQ(reqs[1].raw, write47);
        // Both counters are lower bounds: the bad CRC and the overlong header make two bad frames,
        // and the padding runs of 3 and 2 make five skipped bytes.
        EXPECT_GE(framer.BadFrames(), 2u);
        EXPECT_GE(framer.SkippedBytes(), 5u);
    }
}

TEST(UnitSimCodec, InterruptForms) {
    struct Case {
        Bytes frame;
        uint16_t len;
        Bytes payload;
    } cases[] = {
        {InterruptFrame(0), 0, {}},
        {InterruptFrame(5, Bytes{0x07}), 1, {0x07}},
        {InterruptFrame(6, uint16_t{0x1234}), 2, {0x34, 0x12}},
        {InterruptFrame(0x12, 0x1234, 0x5678), 4, {0x34, 0x12, 0x78, 0x56}},
        {InterruptFrame(1, Bytes(21, 0xAB)), 21, Bytes(21, 0xAB)},
    };
    // The cases cover each way of giving a payload: none, raw bytes, one 16-bit word or two. Words
    // go out low byte first, so 0x1234 becomes 0x34, 0x12.
    for (const auto& c : cases) {
        const simtest::Reply r = simtest::ParseReply(c.frame);
        ASSERT_EQ(r.size, c.frame.size());
        EXPECT_EQ(r.start, 0x02);
        EXPECT_EQ(r.hdr, Flag::Ack);
        EXPECT_EQ(r.len, c.len);
        EXPECT_EQ(r.payload, c.payload);
        EXPECT_TRUE(r.crcOk);
    }
    // The interrupt type travels in the address field of the frame.
    EXPECT_EQ(simtest::ParseReply(InterruptFrame(0x12, 0x1234, 0x5678)).addr, 0x12);
}
