/*
 * Drives a message through its life without any device: a request is copied in and framed, reply
 * bytes are queued or fed one at a time, and the response parser reports completion or an error.
 * Queued bytes reach the response only when they are parsed, so the tests append first and look at
 * the response after the parse call. Status, id and the two time marks are checked separately from
 * the byte path.
 */
#include "nyx/messages/Message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Nyx {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A good, acknowledged reply without payload, CRC as on the wire.
const Bytes kEmptyReply = {0x02, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x02};

TEST(MessageStatus, TextsOfAllTwelve) {
    const char* const names[] = {"UNSENT",         "SENT",
                                 "SEND_ERROR",     "TIMEOUT_ON_SEND",
                                 "RX_PARTIAL",     "RX_OK",
                                 "CANCELLED",      "TIMEOUT_ON_RXCV",
                                 "RX_ERROR_VALID", "RX_ERROR_INVALID",
                                 "INTERRUPT",      "PROCESSED_INTERRUPT"};
    Message m{HostReport(17, 0x80)};
    EXPECT_EQ(m.GetStatus(), Message::UNSENT);
    EXPECT_EQ(m.GetStatusText(), "UNSENT");
    for (int s = 0; s < 12; ++s) {
        // The position in the table is the enumerator's numeric value, so reordering the enum
        // breaks this test even if each text still exists.
        m.SetStatus(static_cast<Message::Status>(s));
        EXPECT_EQ(m.GetStatus(), s);
        EXPECT_EQ(m.GetStatusText(), names[s]);
    }
}

TEST(MessageId, FirstMessageOfAProcessIsOne) {
    // Re-executed in a fresh process, so no other test has taken an id yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code carries the result, because a failed expectation inside the child process
    // would not be counted by the parent.
    EXPECT_EXIT(
        {
            Message a{HostReport()};
            Message b{HostReport()};
            std::exit(a.GetId() == 1 && b.GetId() == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MessageBytes, PendingBytesFeedTheResponse) {
    auto m = std::make_shared<Message>(HostReport(17, 0x80));
    EXPECT_FALSE(m->HasPendingBytes());
    // With nothing queued the call returns 0x20 and feeds the response nothing, so the header
    // keeps its default ID.
    EXPECT_EQ(m->ParsePendingBytes(), 0x20);
    EXPECT_FALSE(m->Response().Done());
    EXPECT_EQ(m->Response().HeaderRef().ID, 0xFF);

    Bytes bytes = kEmptyReply;
    bytes.push_back(0x77);  // after completion: consumed and ignored
    m->AppendBytes(bytes);
    EXPECT_TRUE(m->HasPendingBytes());
    EXPECT_EQ(m->ParsePendingBytes(), 0x77);
    EXPECT_FALSE(m->HasPendingBytes());
    EXPECT_TRUE(m->Response().Done());
    EXPECT_FALSE(m->Response().IsCrcError());

    // A start error is visible to the caller with the byte that caused it.
    Message noise{HostReport()};
    noise.AppendBytes({0x02, 0x40});
    noise.AppendBytes({});
    noise.ParsePendingBytes();
    // The two bytes parsed so far are a valid start of a reply. Without the reset, 0x33 would be
    // taken as the next header byte instead of a first byte, and no start error would arise.
    noise.ResetResponse();
    noise.AppendBytes({0x33});
    EXPECT_EQ(noise.ParsePendingBytes(), 0x33);
    EXPECT_TRUE(noise.Response().IsStartError());
    // ParseByte feeds the response directly, past the queue. No reset is needed here: a good reply
    // right after a start error still completes.
    for (uint8_t b : kEmptyReply) noise.ParseByte(b);
    EXPECT_TRUE(noise.Response().Done());
}

TEST(MessageFrame, RequestIsFramedAfreshFromWhatWasCopied) {
    HostReport req(17, 0x00, 0x47);
    req.SetPayload(Bytes{0x00});
    req.GetFrameBytes();  // cached with the old payload
    req.SetPayload(Bytes{0x34, 0x12});
    Message m(req);
    // The length goes out as 02 00 and the address 0x47 as 47 00, low byte first, then the new
    // payload and two checksum bytes. A stale cache would show length 1 and payload 00.
    EXPECT_EQ(m.GetFrameBytes(),
              (Bytes{0x04, 0x01, 0x00, 0x02, 0x00, 0x47, 0x00, 0x34, 0x12, 0xf7, 0xad}));
    EXPECT_EQ(&m.GetFrameBytes(), &m.GetFrameBytes());
    // What the reply check needs of the request is kept beside the frame.
    EXPECT_EQ(m.RequestAddress(), 0x47);
    EXPECT_TRUE(m.ReplyEchoesAddress());
    EXPECT_FALSE(Message(HostReport(21, 0x00, 3)).ReplyEchoesAddress());
    HostReport echoing(21, 0x00, 3);
    echoing.SetReplyEchoesAddress(true);
    EXPECT_TRUE(Message(echoing).ReplyEchoesAddress());

    HostReport tooLong(18, 0x00, 0);
    // A payload of 65 bytes is refused for this request, and the caller learns of it through an
    // empty frame.
    tooLong.SetPayload(Bytes(65, 1));
    EXPECT_TRUE(Message(tooLong).GetFrameBytes().empty());
}

TEST(MessageTimes, WholeMillisecondsTruncatedTowardZero) {
    Message m{HostReport()};
    const steady_clock::time_point zero{};
    EXPECT_EQ(m.RoundTripTime(), milliseconds(0));
    // The argument is subtracted from the receive time, which is still the clock's zero point: 2.9
    // ms gives 2, and -2.9 ms gives -2 where rounding down would give -3.
    EXPECT_EQ(m.ReceivedAfter(zero - std::chrono::microseconds(2900)), milliseconds(2));
    EXPECT_EQ(m.ReceivedAfter(zero + std::chrono::microseconds(2900)), milliseconds(-2));

    m.MarkSendTime();
    m.MarkReceiveTime();
    // Both marks may fall within the same millisecond, so zero is a valid result; the steady clock
    // rules out a negative one.
    EXPECT_GE(m.RoundTripTime(), milliseconds(0));
    EXPECT_GE(m.TimeSinceSent(), milliseconds(0));
    EXPECT_GT(m.ReceivedAfter(zero), milliseconds(0));
}

}  // namespace
}  // namespace Nyx
