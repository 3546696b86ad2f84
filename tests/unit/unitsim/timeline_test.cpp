// The unit's clock and the interrupt reports it raises on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "sim_test_util.h"
#include "unitsim/LinkFront.h"
#include "unitsim/PtyFront.h"
#include "unitsim/Fd.h"
#include "unitsim/Unit.h"

using namespace Nyx::Sim;
using namespace std::chrono_literals;
using simtest::ParseAll;
using simtest::ReadBytes;
using simtest::ReadOnce;

namespace {

Bytes MaskWrite(uint16_t addr, uint32_t bits) {
    return EncodeRequest(25, false, addr, 4, Le32(bits));
}

TEST(UnitSimTimeline, ActionsRunAtTheirOwnTimeInOrder) {
    Unit unit;
    std::vector<std::pair<int, UnitTime>> ran;
    auto note = [&ran](int tag) {
        return [&ran, tag](UnitState& s) { ran.emplace_back(tag, s.Now()); };
    };
    unit.Schedule(30ms, note(3));
    unit.Schedule(10ms, note(1));
    const auto cancelled = unit.Schedule(20ms, note(99));
    unit.Schedule(10ms, note(2));  // same time: after the one planned first
    unit.Schedule(10ms, [&](UnitState& s) {
        // An action may plan another; one due at once still runs within this step.
        s.timeline.After(0ms, note(4));
    });
    EXPECT_TRUE(unit.Cancel(cancelled));
    EXPECT_FALSE(unit.Cancel(cancelled));

    unit.Advance(9ms);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(unit.Now(), 9ms);
    unit.Advance(100ms);
    const std::vector<std::pair<int, UnitTime>> expected = {
        {1, 10ms}, {2, 10ms}, {4, 10ms}, {3, 30ms}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(unit.Now(), 109ms);
}

// An action due "now" runs before the next request is answered, even though the clock stands
// still: a delay of zero means "by the time the host asks again".
TEST(UnitSimTimeline, DueActionsRunBeforeTheNextRequest) {
    Unit unit;
    unit.Schedule(0ms, [](UnitState& s) { s.Space(17).SetWord(54, 1); });
    EXPECT_EQ(simtest::Ask(unit, 17, true, 54, 2), Le16(1));
}

TEST(UnitSimTimeline, HeldUntilTheMaskBitIsSet) {
    Unit unit;
    unit.ScheduleInterrupt(5ms, 7, Le16(0x0102));
    unit.ScheduleInterrupt(5ms, 8);
    unit.Advance(5ms);
    EXPECT_TRUE(unit.SentInterrupts().empty());
    ASSERT_EQ(unit.HeldInterrupts().size(), 2u);
    EXPECT_EQ(unit.HeldInterrupts()[0].at, 5ms);

    // Setting bit 7 sends type 7 after the reply; type 8 stays held.
    const Plan p = unit.Handle(simtest::Req(25, false, 1, 4, Le32((1u << 7) | 1u)));
    EXPECT_EQ(p.interrupts, std::vector<Bytes>{InterruptFrame(7, Le16(0x0102))});
    ASSERT_EQ(unit.HeldInterrupts().size(), 1u);
    EXPECT_EQ(unit.HeldInterrupts()[0].type, 8);

    // With the bit set a report leaves when raised; clearing the bit holds it again.
    unit.RaiseInterrupt(7);
    EXPECT_EQ(unit.SentInterrupts().size(), 2u);
    unit.Handle(simtest::Req(25, false, 0, 4, Le32(~(1u << 7))));
    unit.RaiseInterrupt(7);
    EXPECT_EQ(unit.SentInterrupts().size(), 2u);
    EXPECT_EQ(unit.HeldInterrupts().size(), 2u);

    // The closing request forgets what is held: the next session starts clean.
    unit.Handle(simtest::Req(25, false, 0, 4, Le32(0)));
    EXPECT_TRUE(unit.HeldInterrupts().empty());
    unit.Handle(simtest::Req(25, false, 1, 4, Le32(0x180)));
    EXPECT_EQ(unit.SentInterrupts().size(), 2u);
}

// A unit on the in-process link with a raw host on the other end.
class UnitSimInterrupts : public ::testing::Test {
  protected:
    void Send(const Bytes& b) {
        ASSERT_EQ(::send(kit.messages.Get(), b.data(), b.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(b.size()));
    }
    Unit unit;
    LinkFront front{unit};
    KitEnds kit = front.Connect();
};

TEST_F(UnitSimInterrupts, ScheduledReportWaitsForItsMaskBit) {
    unit.ScheduleInterrupt(10ms, 0);
    unit.Advance(10ms);
    EXPECT_TRUE(ReadOnce(kit.interrupts.Get(), 50ms).bytes.empty());

    Send(MaskWrite(1, 0x1));
    ASSERT_EQ(ParseAll(ReadBytes(kit.messages.Get(), 9, 2s)).size(), 1u);
    EXPECT_EQ(ReadOnce(kit.interrupts.Get(), 2s).bytes, InterruptFrame(0));

    // Bit set: a report the unit raises on its own goes out without any request.
    unit.ScheduleInterrupt(1ms, 0, Le16(3));
    unit.Advance(1ms);
    EXPECT_EQ(ReadOnce(kit.interrupts.Get(), 2s).bytes, InterruptFrame(0, Le16(3)));
    EXPECT_TRUE(ReadOnce(kit.messages.Get(), 20ms).bytes.empty());
}

TEST_F(UnitSimInterrupts, RealTimeClockRaisesOnItsOwn) {
    Send(MaskWrite(1, 0x80));
    ASSERT_EQ(ParseAll(ReadBytes(kit.messages.Get(), 9, 2s)).size(), 1u);
    unit.SetRealTime(true);
    unit.ScheduleInterrupt(20ms, 7);
    EXPECT_TRUE(unit.WaitForSentInterrupts(1, 5s));
    EXPECT_EQ(ReadOnce(kit.interrupts.Get(), 5s).bytes, InterruptFrame(7));
    unit.SetRealTime(false);
    EXPECT_GE(unit.Now(), 20ms);
}

// The serial line has no interrupt path: a raised report never enters its reply stream.
TEST(UnitSimInterruptPath, SerialLineNeverCarriesReports) {
    Unit unit;
    PtyFront front(unit);
    ASSERT_TRUE(front.Valid());
    unit.WithState([](UnitState& s) { s.interruptMask = 0x1; });
    unit.RaiseInterrupt(0);
    EXPECT_EQ(unit.SentInterrupts().size(), 1u);

    Fd host(::open(front.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(host.Valid());
    unit.ScheduleInterrupt(0ms, 0);  // raised as the next request is answered
    const Bytes read = EncodeRequest(17, true, 0, 2);
    ASSERT_EQ(::write(host.Get(), read.data(), read.size()), static_cast<ssize_t>(read.size()));
    const auto replies = ParseAll(ReadBytes(host.Get(), 11, 2s));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload, Le16(Magic::NyxP));
    EXPECT_TRUE(ReadOnce(host.Get(), 50ms).bytes.empty());
    EXPECT_EQ(unit.SentInterrupts().size(), 2u);
}

}  // namespace
