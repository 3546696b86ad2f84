// Requests and replies over the serial line: identification, register exchanges byte for byte,
// the port lock shared by sender and receiver, a silent unit and a line that goes away.

#include <chrono>
#include <thread>

#include "SerialWorld.h"
#include "common/FloodedRequest.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/Message.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Fault;
using Clock = std::chrono::steady_clock;

class SerialExchange : public SerialWorld {
  protected:
    void SetUp() override {
        SerialWorld::SetUp();
        ConnectUnit();
        recorder.Clear();
    }

    static HostReport ControllerWrite(uint16_t reg, const std::vector<unsigned char>& bytes) {
        HostReport r(17, 0x00, reg);
        r.SetPayload(bytes);
        return r;
    }
    static HostReport ControllerRead(uint16_t reg, uint16_t len) {
        HostReport r(17, 0x80, reg);
        r.HeaderRef().LEN = len;
        return r;
    }
};

TEST_F(SerialExchange, IdentifiesBothBoards) {
    // The serial line carries no interrupts.
    EXPECT_FALSE(cm->HasInterruptPath());
    NyxSystem system(cm.get(), PortString());
    ASSERT_TRUE(system.Initialise());
    EXPECT_EQ(system.GetController().GetModel(), "NyxP");
    EXPECT_EQ(system.GetSynthesiser().GetModel(), "Nyx4");
    EXPECT_FALSE(unit.Log().Matching(Sim::Fc::ControllerRegisters, 0).empty());
    EXPECT_FALSE(unit.Log().Matching(Sim::Fc::SynthesiserRegisters, 0).empty());
}

TEST_F(SerialExchange, RegisterWriteReachesTheUnitByteForByte) {
    const DeviceReport w = cm->SendMsgBlocking(ControllerWrite(0x47, {0x34, 0x12}));
    EXPECT_TRUE(IsGoodReply(w));
    const auto sent = unit.Log().Matching(Sim::Fc::ControllerRegisters, 0x47);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].raw,
              (Sim::Bytes{0x04, 0x01, 0x00, 0x02, 0x00, 0x47, 0x00, 0x34, 0x12, 0xf7, 0xad}));

    const DeviceReport r = cm->SendMsgBlocking(ControllerRead(0x47, 2));
    ASSERT_TRUE(IsGoodReply(r));
    EXPECT_EQ(r.GetPayload<unsigned short>(), 0x1234);
}

TEST_F(SerialExchange, RawLinePassesControlBytesBothWays) {
    // Bytes a line discipline would eat, echo or translate: NUL, LF, CR, XON, XOFF, DEL, ^C, ^D.
    const std::vector<unsigned char> bytes = {0x00, 0x0a, 0x0d, 0x11, 0x13, 0x7f, 0x03,
                                              0x04, 0x1a, 0x1c, 0xff, 0x0a, 0x0d, 0x00};
    ASSERT_TRUE(IsGoodReply(cm->SendMsgBlocking(ControllerWrite(100, bytes))));
    EXPECT_EQ(unit.Read(Sim::Fc::ControllerRegisters, 100, bytes.size()),
              Sim::Bytes(bytes.begin(), bytes.end()));
    const DeviceReport r =
        cm->SendMsgBlocking(ControllerRead(100, static_cast<uint16_t>(bytes.size())));
    ASSERT_TRUE(IsGoodReply(r));
    EXPECT_EQ(r.GetPayload<std::vector<unsigned char>>(), bytes);
}

TEST_F(SerialExchange, BackToBackRequestsAreAllAnswered) {
    // The sender writes while replies to earlier requests arrive: both sides take turns on the
    // port.
    constexpr int kCount = 60;
    std::vector<int> ids;
    for (int i = 0; i < kCount; ++i)
        ids.push_back(cm->SendMsg(
            ControllerWrite(static_cast<uint16_t>(200 + i), {static_cast<unsigned char>(i), 0})));
    ASSERT_TRUE(recorder.WaitForCount(MessageEvent::ResponseOk, kCount, 5s));
    std::vector<int> answered;
    for (auto& e : recorder.Of(MessageEvent::ResponseOk)) answered.push_back(e.param);
    EXPECT_EQ(answered, ids);
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(unit.Word(Sim::Fc::ControllerRegisters, static_cast<uint32_t>(200 + i)), i);
}

TEST_F(SerialExchange, PortLockHeldByAnotherDelaysOrTimesOutTheWrite) {
    // A hold the send time-out outlasts only delays the write; a hold that lasts until the
    // time-out has been told makes it give up. Neither outcome hangs on how soon this thread
    // runs again.
    const SerialTimeouts t;
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "released within the send time-out" : "held past it");
        cm->SetTimeouts(answered ? 10000 : t.sendMs, t.receiveMs, t.freeMs, 0);
        recorder.Clear();
        unit.Log().Clear();
        cm->LockPort();
        const int id = cm->SendMsg(ControllerWrite(300, {1, 2}));
        if (answered)
            std::this_thread::sleep_for(50ms);
        else
            EXPECT_TRUE(recorder.WaitForCount(MessageEvent::SendTimeout, 1));
        cm->UnlockPort();
        const int event = answered ? MessageEvent::ResponseOk : MessageEvent::SendTimeout;
        ASSERT_TRUE(recorder.WaitForCount(event, 1));
        EXPECT_EQ(recorder.Of(event)[0].param, id);
        EXPECT_EQ(unit.Log().WaitFor(1, 300ms), answered);
    }
    // The port is free again for the next request.
    EXPECT_TRUE(IsGoodReply(cm->SendMsgBlocking(ControllerRead(300, 2))));
}

class SerialFlood : public SerialExchange, public ::testing::WithParamInterface<FloodCase> {};

// A unit that floods the line while a blocking request waits holds the request no longer than
// its time-out.
TEST_P(SerialFlood, BlockingRequestEndsOnTime) {
    constexpr int kReceiveMs = 1500;
    cm->Disconnect();
    cm->SetTimeouts(200, kReceiveMs, 5000, 0);
    ConnectUnit();
    CheckFloodedRequest(GetParam(), unit, *cm, recorder, std::chrono::milliseconds(kReceiveMs));
}

INSTANTIATE_TEST_SUITE_P(Bytes, SerialFlood, ::testing::ValuesIn(kFloodCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialExchange, SilentUnitTimesOutAndDisconnectStillReturns) {
    unit.Inject(Fault::NoReply().Always());
    const int id = cm->SendMsg(ControllerRead(0, 2));
    const DeviceReport r = cm->SendMsgBlocking(ControllerRead(5, 8));
    EXPECT_FALSE(r.Done());
    ASSERT_TRUE(recorder.WaitForCount(MessageEvent::ResponseTimeout, 2));
    EXPECT_EQ(recorder.Of(MessageEvent::ResponseTimeout)[0].param, id);
    // Every request was written all the same.
    EXPECT_EQ(unit.Log().Matching(Sim::Fc::ControllerRegisters).size(), 2u);

    cm->Disconnect();
    EXPECT_FALSE(cm->IsOpen());
    EXPECT_EQ(unit.Log().Matching(Sim::Fc::InterruptMask).size(), 1u);
    EXPECT_EQ(recorder.Of(MessageEvent::ResponseTimeout).size(), 3u);
}

TEST_F(SerialExchange, LineThatGoesAwayMarksTheLinkFailed) {
    // A reply can only end this wait through the link failing: the time-out is far off.
    cm->SetTimeouts(200, 20000, 30000, 0);
    unit.Inject(Fault::NoReply());
    const int id = cm->SendMsg(ControllerRead(0, 2));
    ASSERT_TRUE(unit.Log().WaitFor(1, 2s));
    front.HangUp();

    ASSERT_TRUE(recorder.WaitFor(
        [&](const std::vector<RecordedEvent>& ev) {
            for (auto& e : ev)
                if (e.event == MessageEvent::ResponseTimeout && e.param == id) return true;
            return false;
        },
        5s));
    EXPECT_TRUE(cm->IsLinkFailed());
    EXPECT_TRUE(cm->IsOpen());

    // Later requests fail at once and say so.
    const DeviceReport r = cm->SendMsgBlocking(ControllerRead(0, 2));
    EXPECT_FALSE(r.Done());
    EXPECT_TRUE(recorder.WaitForCount(MessageEvent::SendError, 1));

    cm->Disconnect();
    EXPECT_FALSE(cm->IsOpen());
}

}  // namespace
}  // namespace Nyx::Testing
