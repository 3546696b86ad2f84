// Interrupt reports from the unit's interrupt stream, alone and among replies.
#include <gtest/gtest.h>

#include "common/UnitOnLink.h"
#include "nyx/messages/HostReport.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Bytes;
using Sim::Fault;

class Interrupts : public UnitOnLink {
  protected:
    void SetUp() override {
        UnitOnLink::SetUp();
        rec.Attach(cm, {MessageEvent::ControllerInterrupt, MessageEvent::ResponseOk,
                        MessageEvent::UnexpectedByte, MessageEvent::ResponseError,
                        MessageEvent::ResponseInvalid});
    }
    void TearDown() override {
        UnitOnLink::TearDown();
        rec.Detach();
    }
    EventRecorder rec;
};

struct FormCase {
    const char* name;
    Bytes payload;
    RecordedEvent expected;
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptForm : public Interrupts, public ::testing::WithParamInterface<FormCase> {};

TEST_P(InterruptForm, RaisedInItsParameterForm) {
    const auto& c = GetParam();
    ASSERT_TRUE(front.SendInterrupt(0x0012, c.payload));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ControllerInterrupt, 1));
    EXPECT_EQ(rec.Events(), std::vector<RecordedEvent>{c.expected});
}

const FormCase kForms[] = {
    {"Empty", {}, {MessageEvent::ControllerInterrupt, 0x00120000, 0, {}, 1}},
    {"OneByte", {0x99}, {MessageEvent::ControllerInterrupt, 0x00120000, 0, {}, 1}},
    {"OneWord", {0x34, 0x12}, {MessageEvent::ControllerInterrupt, 0x00121234, 0, {}, 1}},
    {"OddLength", {0x34, 0x12, 0x77}, {MessageEvent::ControllerInterrupt, 0x00121234, 0, {}, 1}},
    {"TwoWords",
     {0x34, 0x12, 0x78, 0x56},
     {MessageEvent::ControllerInterrupt, 0x00121234, 0x5678, {}, 2}},
    {"Bytes",
     {1, 2, 3, 4, 5, 6, 7, 8},
     {MessageEvent::ControllerInterrupt, 0x00120000, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 3}},
};

INSTANTIATE_TEST_SUITE_P(Forms, InterruptForm, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Interrupts, HighTypeGivesNegativeFirstParameter) {
    ASSERT_TRUE(front.SendInterrupt(0x8001, Bytes{0x01, 0x00}));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ControllerInterrupt, 1));
    EXPECT_EQ(static_cast<uint32_t>(rec.Events()[0].param), 0x80010001u);
}

TEST_F(Interrupts, TwoReportsInOneWriteAreBothRaised) {
    Bytes both = Sim::InterruptFrame(3, 0x0001);
    const Bytes second = Sim::InterruptFrame(4, 0x0002, 0x0003);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(front.SendInterruptFrame(both));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ControllerInterrupt, 2));
    const auto ev = rec.Of(MessageEvent::ControllerInterrupt);
    EXPECT_EQ(ev[0], (RecordedEvent{MessageEvent::ControllerInterrupt, 0x00030001, 0, {}, 1}));
    EXPECT_EQ(ev[1], (RecordedEvent{MessageEvent::ControllerInterrupt, 0x00040002, 3, {}, 2}));
    EXPECT_TRUE(rec.Of(MessageEvent::UnexpectedByte).empty());
}

// Reports interleaved with outstanding replies take none of the reply bytes, and every reply
// still reaches its own request.
TEST_F(Interrupts, MixedWithRepliesTakeNoReplyBytes) {
    unit.SetWord(17, 1, 0x1111);
    unit.SetWord(17, 2, 0x2222);
    unit.Inject(Fault::Late(100ms).At(17, 1));
    unit.Inject(Fault::Split(5, 60ms).At(17, 2));
    const int a = cm.SendMsg(HostReport(17, 0x80, 1));
    const int b = cm.SendMsg(HostReport(17, 0x80, 2));
    ASSERT_TRUE(front.SendInterrupt(7, Bytes{0x01, 0x00}));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ResponseOk, 1));
    ASSERT_TRUE(front.SendInterrupt(8, Bytes{0x02, 0x00, 0x03, 0x00}));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ResponseOk, 2));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ControllerInterrupt, 2));

    EXPECT_EQ(cm.GetResponse(a).GetPayload<unsigned short>(), 0x1111);
    EXPECT_EQ(cm.GetResponse(b).GetPayload<unsigned short>(), 0x2222);
    EXPECT_TRUE(rec.Of(MessageEvent::UnexpectedByte).empty());
    EXPECT_TRUE(rec.Of(MessageEvent::ResponseError).empty());
}

// Interrupts the unit raises right after a reply (its reply and its report leave together).
TEST_F(Interrupts, ReportRaisedWithAReply) {
    unit.SetHandler(17, [](Sim::UnitState&, const Sim::Request& r) {
        auto a = Sim::Answer::Ack(Sim::Le16(0x4242));
        a.interrupts.push_back(Sim::InterruptFrame(2, 0x0005));
        return a;
    });
    const DeviceReport r = cm.SendMsgBlocking(HostReport(17, 0x80, 3));
    EXPECT_EQ(r.GetPayload<unsigned short>(), 0x4242);
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ControllerInterrupt, 1));
    EXPECT_EQ(rec.Of(MessageEvent::ControllerInterrupt)[0].param, 0x00020005);
}

// A report that is not acknowledged is an error report, not an interrupt.
TEST_F(Interrupts, FlaggedReportIsAnError) {
    ASSERT_TRUE(front.SendInterruptFrame(Sim::EncodeFrame(0x02, 0x50, 0, 6, Bytes{})));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ResponseError, 1));
    EXPECT_TRUE(rec.Of(MessageEvent::ControllerInterrupt).empty());
}

// A report the unit raises on its own waits for the host to enable its type, then reaches the
// kit as an interrupt event.
TEST_F(Interrupts, UnitRaisedReportWaitsForItsMaskBit) {
    unit.ScheduleInterrupt(std::chrono::milliseconds(5), 7, Bytes{0x02, 0x00});
    unit.Advance(std::chrono::milliseconds(5));
    ASSERT_EQ(unit.HeldInterrupts().size(), 1u);

    HostReport enable(25, 0x00, 1);
    enable.SetPayload<unsigned int>(1u << 7);
    EXPECT_TRUE(cm.SendMsgBlocking(enable).Done());
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ControllerInterrupt, 1));
    EXPECT_EQ(rec.Of(MessageEvent::ControllerInterrupt)[0].param, 0x00070002);

    // Enabled: the next one goes out when it is raised, without a request.
    unit.ScheduleInterrupt(std::chrono::milliseconds(1), 7, Bytes{0x03, 0x00});
    unit.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ControllerInterrupt, 2));
    EXPECT_EQ(rec.Of(MessageEvent::ControllerInterrupt)[1].param, 0x00070003);
}

// The test link can stand for either kind of link; closed, no link has an interrupt path.
TEST_F(Interrupts, PathIsReportedAsTheLinkIsSetUp) {
    EXPECT_TRUE(cm.HasInterruptPath());
    cm.SetInterruptPath(false);
    EXPECT_FALSE(cm.HasInterruptPath());
    cm.SetInterruptPath(true);
    cm.Disconnect();
    EXPECT_FALSE(cm.HasInterruptPath());
}

}  // namespace
}  // namespace Nyx::Testing
