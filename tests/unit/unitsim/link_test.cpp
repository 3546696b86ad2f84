/*
 * Drives a simulated unit over real sockets, with the test playing the host. Requests written to
 * the message socket pass through LinkFront to the unit, and replies return on the same socket in
 * request order; interrupts have a socket of their own. Faults injected into the unit delay, drop,
 * split or merge replies. Tests that look for silence first wait on the unit's log, which shows
 * that a request has arrived even when no reply has been sent. The last tests cover closing and
 * reopening the link.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "sim_test_util.h"
#include "unitsim/LinkFront.h"

using namespace Nyx::Sim;
using namespace std::chrono_literals;
using simtest::ParseAll;
using simtest::ReadBytes;
using simtest::ReadOnce;

namespace {

// A unit on the in-process link with a raw host on the other end.
class UnitSimLink : public ::testing::Test {
  protected:
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test program. A failed ASSERT here leaves only this helper, not the test that
    // called it.
    void Send(const Bytes& b) {
        ASSERT_EQ(::send(kit.messages.Get(), b.data(), b.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(b.size()));
    }
    static Bytes Cat(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // The order of these members matters: front refers to unit, and kit comes from
    // front.Connect(). Destruction runs in reverse, so the host's ends go first and the unit
    // outlives its front.
    Unit unit;
    LinkFront front{unit};
    KitEnds kit = front.Connect();
};

const Bytes kReadMagic = {0x04, 0x81, 0x00, 0x02, 0x00, 0x00, 0x00, 0xc8, 0x54};
const Bytes kWrite47 = {0x04, 0x01, 0x00, 0x02, 0x00, 0x47, 0x00, 0x34, 0x12, 0xf7, 0xad};

}  // namespace

TEST_F(UnitSimLink, AnswersBackToBackRequestsInOrder) {
    ASSERT_TRUE(kit.messages.Valid());
    // Zero padding between requests, as some links add, is skipped.
    Send(Cat({kReadMagic, {0, 0, 0}, kWrite47}));
    // The read reply is 11 bytes, 9 of framing and 2 of data, and the write is acknowledged by a
    // bare 9-byte frame, hence 20.
    const auto replies = ParseAll(ReadBytes(kit.messages.Get(), 20, 2s));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].hdr, 0x41);
    EXPECT_EQ(replies[0].payload, Le16(Magic::NyxP));
    EXPECT_EQ(replies[1].addr, 0x47);
    EXPECT_EQ(replies[1].len, 0);
    EXPECT_TRUE(replies[0].crcOk && replies[1].crcOk);

    const auto log = unit.Log().Snapshot();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].raw, kReadMagic);
    EXPECT_EQ(log[1].raw, kWrite47);
    EXPECT_EQ(unit.Word(17, 0x47), 0x1234);
    // The three padding bytes are counted as skipped and do not appear in the log as a request.
    EXPECT_EQ(front.SkippedBytes(), 3u);
}

TEST_F(UnitSimLink, PipelinedRequests) {
    Bytes burst;
    for (uint16_t i = 0; i < 64; ++i) {
        // Each block is filled with its own number and written at 8 times that number, so the last
        // one, at address 504, must read back as 63s.
        const Bytes r =
            EncodeRequest(6, false, static_cast<uint16_t>(i * 8), 8, Bytes(8, i & 0xFF));
        burst.insert(burst.end(), r.begin(), r.end());
    }
    // All 64 frames of 17 bytes go out in one send, before any reply is read.
    Send(burst);
    const auto replies = ParseAll(ReadBytes(kit.messages.Get(), 64 * 9, 2s));
    ASSERT_EQ(replies.size(), 64u);
    for (uint16_t i = 0; i < 64; ++i) EXPECT_EQ(replies[i].addr, i * 8);
    EXPECT_EQ(unit.Read(6, 63 * 8, 8), Bytes(8, 63));
}

// A late reply holds back the replies after it; an unanswered request gets nothing and does
// not shift the others.
TEST_F(UnitSimLink, LateAndMissingRepliesKeepOrder) {
    unit.Inject(Fault::Late(150ms).On(17));
    unit.Inject(Fault::NoReply().On(7));
    Send(Cat({EncodeRequest(17, true, 0, 2), EncodeRequest(7, true, 0, 2),
              EncodeRequest(17, true, 5, 8)}));
    // All three requests are logged while the first reply is still held, so the silence checked
    // next comes from the delay and not from slow delivery.
    ASSERT_TRUE(unit.Log().WaitFor(3, 2s));
    EXPECT_TRUE(ReadOnce(kit.messages.Get(), 50ms).bytes.empty());
    // The replies carry 2 and 8 bytes of data, so 11 and 17 bytes in all; the request to code 7
    // adds nothing.
    const auto replies = ParseAll(ReadBytes(kit.messages.Get(), 11 + 17, 2s));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].addr, 0);
    EXPECT_EQ(replies[0].hdr, 0x41);
    EXPECT_EQ(replies[1].addr, 5);
    EXPECT_EQ(replies[1].len, 8);
    EXPECT_TRUE(ReadOnce(kit.messages.Get(), 30ms).bytes.empty());
}

TEST_F(UnitSimLink, SplitReplyArrivesInTwoWrites) {
    unit.Inject(Fault::Split(5, 100ms));
    Send(kReadMagic);
    // The first write stops after 5 bytes, inside the 7-byte header, and the 100 ms gap keeps the
    // remaining 6 out of this read.
    const auto first = ReadOnce(kit.messages.Get(), 2s);
    EXPECT_EQ(first.bytes.size(), 5u);
    const Bytes all = Cat({first.bytes, ReadBytes(kit.messages.Get(), 6, 2s)});
    const auto replies = ParseAll(all);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].crcOk);
}

TEST_F(UnitSimLink, MergedReplyGoesOutWithTheNext) {
    unit.Inject(Fault::MergeWithNext());
    Send(kReadMagic);
    ASSERT_TRUE(unit.Log().WaitFor(1, 2s));
    EXPECT_TRUE(ReadOnce(kit.messages.Get(), 50ms).bytes.empty());
    Send(kWrite47);
    // A single read must return both frames, which shows that the held reply left together with
    // the next one.
    const auto both = ReadOnce(kit.messages.Get(), 2s);
    const auto replies = ParseAll(both.bytes);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].addr, 0);
    EXPECT_EQ(replies[1].addr, 0x47);
}

TEST_F(UnitSimLink, InterruptsHaveTheirOwnStream) {
    struct Case {
        uint16_t type;
        Bytes payload;
    } cases[] = {{0, {}},
                 {7, {0x01}},
                 {6, Le16(0x1234)},
                 {0x12, {0x34, 0x12, 0x78, 0x56}},
                 {1, Bytes(21, 0x5A)}};
    for (const auto& c : cases) {
        ASSERT_TRUE(front.SendInterrupt(c.type, c.payload));
        const auto got = ReadOnce(kit.interrupts.Get(), 2s);
        EXPECT_EQ(got.bytes, InterruptFrame(c.type, c.payload));
    }
    // None of the interrupts above may leak into the message stream.
    EXPECT_TRUE(ReadOnce(kit.messages.Get(), 20ms).bytes.empty());

    // Unsolicited bytes in the reply stream queue behind the replies already due.
    unit.Inject(Fault::Late(60ms));
    Send(kReadMagic);
    // The request has to be logged before the injection below, or the extra frame could be queued
    // ahead of the reply.
    ASSERT_TRUE(unit.Log().WaitFor(1, 2s));
    ASSERT_TRUE(front.InjectIntoStream(InterruptFrame(3, uint16_t{9})));
    const auto replies = ParseAll(ReadBytes(kit.messages.Get(), 11 + 11, 2s));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].payload, Le16(Magic::NyxP));
    EXPECT_EQ(replies[1].addr, 3);
}

TEST_F(UnitSimLink, HostHangsUp) {
    kit.messages.Reset();
    // The front has to notice the hang-up first, so the test waits here before it asks about the
    // state.
    EXPECT_TRUE(front.WaitUntilClosed(2s));
    EXPECT_FALSE(front.Serving());
    // Losing the message socket ends the interrupt link as well, and later sends report failure.
    EXPECT_TRUE(ReadOnce(kit.interrupts.Get(), 2s).eof);
    EXPECT_FALSE(front.SendInterrupt(0));
    EXPECT_FALSE(front.InjectIntoStream({1}));
}

TEST_F(UnitSimLink, UnitHangsUp) {
    // The 5 s delay is longer than every wait below, so the test passes only if closing does not
    // wait for the reply.
    unit.Inject(Fault::Late(5s));
    Send(kReadMagic);
    ASSERT_TRUE(unit.Log().WaitFor(1, 2s));
    front.Close();  // the pending reply is discarded
    EXPECT_TRUE(front.WaitUntilClosed(2s));
    EXPECT_TRUE(ReadOnce(kit.messages.Get(), 2s).eof);
    EXPECT_TRUE(ReadOnce(kit.interrupts.Get(), 2s).eof);
}

TEST_F(UnitSimLink, DroppedInterruptLinkLeavesMessagesServed) {
    // The two links are not symmetric: losing this one leaves requests served, whereas losing the
    // message socket ends both.
    front.DropInterruptLink();
    EXPECT_TRUE(ReadOnce(kit.interrupts.Get(), 2s).eof);
    EXPECT_FALSE(front.SendInterrupt(0));
    Send(kReadMagic);
    EXPECT_EQ(ParseAll(ReadBytes(kit.messages.Get(), 11, 2s)).size(), 1u);
    EXPECT_TRUE(front.Serving());
}

TEST_F(UnitSimLink, ReconnectOpensAFreshLink) {
    Send(kReadMagic);
    ASSERT_EQ(ParseAll(ReadBytes(kit.messages.Get(), 11, 2s)).size(), 1u);
    // A second Connect closes the unit's ends of the first pair, so the old sockets held in kit
    // read end of file.
    KitEnds second = front.Connect();
    EXPECT_TRUE(ReadOnce(kit.messages.Get(), 2s).eof);
    EXPECT_TRUE(ReadOnce(kit.interrupts.Get(), 2s).eof);
    // The fixture's Send writes to the old socket in kit, so the new link is written to directly.
    ASSERT_EQ(::send(second.messages.Get(), kWrite47.data(), kWrite47.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kWrite47.size()));
    const auto replies = ParseAll(ReadBytes(second.messages.Get(), 9, 2s));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].addr, 0x47);
    EXPECT_TRUE(front.SendInterrupt(2, Le16(1)));
    EXPECT_EQ(ReadOnce(second.interrupts.Get(), 2s).bytes, InterruptFrame(2, uint16_t{1}));
    // The log belongs to the unit and not to the link, so it counts one request from each
    // connection.
    EXPECT_EQ(unit.Log().Size(), 2u);
}
