// The exchange toolkit against the simulated unit: the frames the request builder produces as
// the unit decodes them, the good-reply fetch over the unit's misbehaviours, the response
// receiver's early outcomes and the time-outs a connection reports.
#include "connection/exchange/Exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "common/UnitOnLink.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/ResponseReceiver.h"
#include "unitsim/Codec.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Bytes;
using Sim::Fault;

// What the unit must see of one built request.
struct FrameCase {
    // Also becomes the suffix of the generated test's name, so it must be unique in the suite and
    // keep to letters, digits and underscores.
    const char* name;
    HostReport request;
    Bytes frame;  // the whole frame, when the case pins it byte for byte; else empty
    int fc;
    bool read;
    uint8_t context;
    // For a read this is the number of bytes asked for, with no payload in the frame; for a write
    // it is the size of the payload. ControllerMagic thus has 2 with an empty payload, and
    // SecondPageController has 1 with {3}.
    uint16_t len;
    uint16_t addr;
    Bytes payload;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FrameCase. Without it a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

// These cases need no connection: the frame goes from the request builder straight into the unit's
// decoder, in memory.
class RequestFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(RequestFrames, DecodeAsTheUnitReadsThem) {
    const FrameCase& c = GetParam();
    // GetParam returns a const reference, so the frame is taken from a local copy, which also
    // outlives the use of `frame` below.
    HostReport request = c.request;
    const std::vector<uint8_t>& frame = request.GetFrameBytes();
    // Only the first two cases pin their bytes. For the rest the decoded fields alone decide, so
    // an empty `frame` here means not compared, not an empty frame expected.
    if (!c.frame.empty()) {
        EXPECT_EQ(frame, c.frame);
    }
    // A new framer for each case, so no bytes of an earlier frame can affect the decoding.
    Sim::RequestFramer framer;
    const auto decoded = framer.Push(frame.data(), frame.size());
    // The whole frame must give exactly one request. This is an ASSERT because the next line
    // indexes the result.
    ASSERT_EQ(decoded.size(), 1u);
    const Sim::Request& r = decoded[0];
    EXPECT_EQ(r.fc, c.fc);
    EXPECT_EQ(r.read, c.read);
    EXPECT_EQ(r.context, c.context);
    EXPECT_EQ(r.len, c.len);
    EXPECT_EQ(r.addr, c.addr);
    EXPECT_EQ(r.payload, c.payload);
}

// The two pinned frames show the layout: the read takes 9 bytes, and the write 11, as its two
// payload bytes come on top. Values go low byte first, so 0x1234 is sent as 34 12 and the 32-bit
// 0x1C0 as C0 01 00 00. The expected numbers are written out instead of reusing the builder's
// constants, so a changed constant, such as a record size other than 49, fails here.
INSTANTIATE_TEST_SUITE_P(
    Builder, RequestFrames,
    ::testing::Values(
        FrameCase{"ControllerMagic",
                  ReadRequest(FunctionCode::ControllerRegisters, BoardRegister::Magic, 2),
                  {0x04, 0x81, 0x00, 0x02, 0x00, 0x00, 0x00, 0xc8, 0x54},
                  17,
                  true,
                  0,
                  2,
                  0,
                  {}},
        FrameCase{"ControllerRegisterWrite",
                  WriteValueRequest<unsigned short>(FunctionCode::ControllerRegisters,
                                                    ControllerRegister::ClockControl, 0x1234),
                  {0x04, 0x01, 0x00, 0x02, 0x00, 0x47, 0x00, 0x34, 0x12, 0xf7, 0xad},
                  17,
                  false,
                  0,
                  2,
                  0x47,
                  {0x34, 0x12}},
        FrameCase{"SynthesiserFirmware",
                  ReadRequest(FunctionCode::SynthesiserRegisters, BoardRegister::Firmware, 8),
                  {},
                  7,
                  true,
                  0,
                  8,
                  5,
                  {}},
        FrameCase{"TableEntryInContext",
                  ReadRequest(FunctionCode::ImageTable, 7, kImageRecordBytes,
                              ImageTableContext::ReadEntry),
                  {},
                  21,
                  true,
                  2,
                  49,
                  7,
                  {}},
        // A write that carries nothing still says LEN 0, whatever the code's usual length.
        FrameCase{"EmptyWrite",
                  WriteRequest(FunctionCode::ImageTable, 0, {}, ImageTableContext::Clear),
                  {},
                  21,
                  false,
                  5,
                  0,
                  0,
                  {}},
        FrameCase{"RunFileWithoutData",
                  WriteRequest(FunctionCode::RunFile, 3),
                  {},
                  14,
                  false,
                  0,
                  0,
                  3,
                  {}},
        FrameCase{"EepromHighAddressBits",
                  ReadRequest(EepromFunctionCode(1), 0x0400, 64, uint8_t{0x01}),
                  {},
                  9,
                  true,
                  1,
                  64,
                  0x0400,
                  {}},
        // Second-page codes carry CONTEXT 1 unless told otherwise.
        FrameCase{"SecondPageController",
                  WriteRequest(FunctionCode::ControllerUpgrade, 0, {3}),
                  {},
                  48,
                  false,
                  1,
                  1,
                  0,
                  {3}},
        FrameCase{"SecondPageSynthesiser",
                  ReadRequest(FunctionCode::SynthesiserUpgrade, 2, 4),
                  {},
                  32,
                  true,
                  1,
                  4,
                  2,
                  {}},
        FrameCase{"InterruptMask",
                  WriteValueRequest<unsigned int>(FunctionCode::InterruptMask, InterruptMaskOp::Set,
                                                  0x1C0u),
                  {},
                  25,
                  false,
                  0,
                  4,
                  1,
                  {0xC0, 0x01, 0x00, 0x00}}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// The valid targets are 0 to 2. Function code 0 stands for no such target, checked on both sides
// of the range with 3 and -1.
TEST(EepromCodes, EachTargetHasItsCodeAndOthersNone) {
    EXPECT_EQ(EepromFunctionCode(0), 2);
    EXPECT_EQ(EepromFunctionCode(1), 9);
    EXPECT_EQ(EepromFunctionCode(2), 13);
    EXPECT_EQ(EepromFunctionCode(3), 0);
    EXPECT_EQ(EepromFunctionCode(-1), 0);
}

// The reply a misbehaving unit gives to a read of two bytes, and what the toolkit makes of it.
struct ReplyCase {
    const char* name;
    // Empty means that nothing is injected and the unit answers normally.
    std::optional<Fault> fault;
    // Holds for both calls under test: FetchWord must yield a value, and Exchanged must return
    // true, exactly when this is set.
    bool good;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

// The parameter comes in through WithParamInterface and not TestWithParam, because UnitOnLink
// already is a test fixture and a second ::testing::Test base would make the class ambiguous.
class GoodReplies : public UnitOnLink, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(GoodReplies, OnlyAGoodReplyOfTheRightLengthCounts) {
    const ReplyCase& c = GetParam();
    // Only the unanswered case waits for the receive time-out; it is short there.
    if (c.fault && c.fault->silent) UseShortTimeouts();
    // Two different bytes, stored low byte first, so the word reads back as 0xABCD; swapped bytes
    // would give 0xCDAB and fail.
    unit.Write(FunctionCode::ControllerRegisters, 40, {0xCD, 0xAB});
    const HostReport read = ReadRequest(FunctionCode::ControllerRegisters, 40, 2);

    if (c.fault) unit.Inject(*c.fault);
    const auto word = FetchWord(&cm, read);
    EXPECT_EQ(word.has_value(), c.good);
    if (c.good) {
        EXPECT_EQ(*word, 0xABCD);
    }

    // Injected again so that Exchanged meets the same fault as FetchWord did, without relying on a
    // fault to last beyond one request.
    if (c.fault) unit.Inject(*c.fault);
    EXPECT_EQ(Exchanged(&cm, read), c.good);
}

// Good is the control case: it sends the same request with no fault, so a failure in the other
// five comes from the injected fault alone.
INSTANTIATE_TEST_SUITE_P(Faults, GoodReplies,
                         ::testing::Values(ReplyCase{"Good", std::nullopt, true},
                                           ReplyCase{"Refused", Fault::Refused(), false},
                                           ReplyCase{"ErrorFlag", Fault::ErrorFlag(), false},
                                           ReplyCase{"NotAcknowledged", Fault::Flags(0x00), false},
                                           ReplyCase{"BadCrc", Fault::BadCrc(), false},
                                           ReplyCase{"NoReply", Fault::NoReply(), false}),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             return std::string(info.param.name);
                         });

using Fetches = UnitOnLink;

// The length given to FetchPayload is compared with what arrived. For a four-byte reply both 2 and
// 6 give nothing: a longer reply is not cut down and a shorter one is not padded.
TEST_F(Fetches, PayloadOfAnotherLengthIsRefused) {
    unit.Write(FunctionCode::ControllerRegisters, 40, {1, 2, 3, 4});
    const HostReport read = ReadRequest(FunctionCode::ControllerRegisters, 40, 4);
    EXPECT_FALSE(FetchPayload(&cm, read, 2).has_value());
    EXPECT_FALSE(FetchPayload(&cm, read, 6).has_value());
    const auto exact = FetchPayload(&cm, read, 4);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(*exact, (Bytes{1, 2, 3, 4}));

    // A reply cut short must give no word at all, not one built from the bytes that did arrive.
    unit.Inject(Fault::Truncated(1));
    EXPECT_FALSE(FetchWord(&cm, ReadRequest(FunctionCode::ControllerRegisters, 40, 2)));
}

// A null connection and a disconnected one are both ordinary failures for the fetch helpers,
// reported as an empty result or false. Disconnect comes last because the null checks do not
// depend on the link.
TEST_F(Fetches, NothingWithoutAConnection) {
    const HostReport read = ReadRequest(FunctionCode::ControllerRegisters, 0, 2);
    EXPECT_FALSE(FetchPayload(nullptr, read, 2).has_value());
    EXPECT_FALSE(Exchanged(nullptr, read));
    cm.Disconnect();
    EXPECT_FALSE(FetchWord(&cm, read).has_value());
}

TEST_F(Fetches, TimeoutsReadBackAndBoundAWait) {
    // Plain numbers in milliseconds, in the order send, receive, free, discover. All four differ,
    // so two values stored in each other's place would show up below.
    cm.SetTimeouts(120, 340, 5600, 78);
    const ConnectionTimeouts t = cm.GetTimeouts();
    EXPECT_EQ(t.send, 120ms);
    EXPECT_EQ(t.receive, 340ms);
    EXPECT_EQ(t.free, 5600ms);
    EXPECT_EQ(t.discover, 78ms);
    // One message is bounded by its send and receive time-outs, 120 + 340 = 460. The free and
    // discover values do not enter.
    EXPECT_EQ(MessageBound(cm), 460ms);
    // Further messages add only their send time-out: 3 * 120 + 340 = 700.
    EXPECT_EQ(MessageBound(cm, 3), 700ms);
}

// The receiver keeps an outcome that beat the id to `Track` only while a batch is open.
TEST_F(Fetches, ReceiverDeliversAnEarlyOutcomeOnceInsideABatch) {
    // The callback below holds references to this mutex and to `seen`. Both are declared before
    // the receiver so that they are destroyed after it. The lock covers a callback that runs on
    // another thread than the test.
    std::mutex m;
    std::vector<std::pair<int, ResponseOutcome>> seen;
    ResponseReceiver receiver(&cm, [&](int id, ResponseOutcome o) {
        std::lock_guard<std::mutex> lk(m);
        seen.emplace_back(id, o);
    });
    // Attached before anything is sent, so that no outcome is missed. It lets the test wait until
    // an outcome has happened and only then call Track, which is what makes that outcome early.
    EventRecorder rec;
    rec.Attach(cm, {MessageEvent::ResponseOk, MessageEvent::ResponseTimeout});
    const HostReport read = ReadRequest(FunctionCode::ControllerRegisters, 0, 2);

    // Set before the sends, so the unanswered message times out well within the 5000 ms allowed
    // below.
    UseShortTimeouts();
    // Must come before the first send: a reply can arrive before SendMsg has even returned the id
    // to track.
    receiver.BeginBatch();
    const int answered = cm.SendMsg(read);
    // Placed between the two sends, as it is the second request that should go unanswered.
    unit.Inject(Fault::NoReply());
    const int silent = cm.SendMsg(read);
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ResponseTimeout, 1, 5000ms));
    // True tells the caller that the outcome had already come in. The order of these two calls is
    // also the order expected in `seen`.
    EXPECT_TRUE(receiver.Track(answered));
    EXPECT_TRUE(receiver.Track(silent));
    EXPECT_FALSE(receiver.Track(silent)) << "an outcome is delivered once";
    receiver.EndBatch();

    // Outside a batch an untracked id belongs to someone else.
    const int other = cm.SendMsg(read);
    // Waits for this id and not for a count, since the events of the first two messages are
    // already recorded. Either kind of event will do, as only the arrival matters here.
    ASSERT_TRUE(rec.WaitFor([&](const std::vector<RecordedEvent>& ev) {
        for (auto& e : ev)
            if (e.param == other) return true;
        return false;
    }));
    // The outcome has arrived by now, yet none was kept for this id because the batch was closed
    // before the send.
    EXPECT_FALSE(receiver.Track(other));
    rec.Detach();

    std::lock_guard<std::mutex> lk(m);
    // Exactly two entries also prove that neither the repeated Track nor the message sent after
    // the batch reached the callback. It is an ASSERT because the entries are indexed next.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(answered, ResponseOutcome::Answered));
    EXPECT_EQ(seen[1], std::make_pair(silent, ResponseOutcome::Failed));
}

}  // namespace
}  // namespace Nyx::Testing
