// The signal path's register operations, as they reach the unit, on a model of the older kind
// (which also runs scripts) and on one of another kind; its reads and readback events.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>

#include "SignalPathWorld.h"
#include "common/Bounded.h"
#include "common/WaitUntil.h"
#include "identification/IdentificationWorld.h"
#include "nyx/device/SignalPath.h"
#include "nyx/types/Conversions.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Op = std::function<bool(SignalPath&, NyxSystem&)>;

// One operation and what reaches the unit: `older` on "Nyx4"/"Nyx4b", `other` on the rest.
struct OpCase {
    const char* name;
    // The system is passed as well as the path, so that a case can use it without capturing the
    // fixture.
    Op op;
    // An empty list also means that the operation must return false; there is no separate field
    // for the expected result.
    std::vector<Wire> older;
    // Not given and given as empty are different: the first falls back to older, the second says
    // that the other model refuses.
    std::optional<std::vector<Wire>> other = std::nullopt;  // as older when not given
};

// Names the empty list, so that a refused case stands out among the rows.
std::vector<Wire> None() {
    return {};
}

// Converting NaN to an integer is undefined in C++, so the phase needs a set result of its own.
const uint16_t kNaNDegrees = 0;

// Powers and amplitudes scale to 0 to 255 and lose their fraction. DDS power is inverted, so 100
// gives 0 and 50 gives 127, while an amplitude of 100 gives 255. A phase is degrees / 360 * 16383,
// floored: 180 gives 8191.5 and so 8191, and -90 gives -4095.75 and so -4096, whose low 16 bits
// are 0xF000. It is not wrapped, so 720 gives 32766.
std::vector<OpCase> RegisterCases() {
    // Lambdas that need this value capture it by copy, since they are called after the function
    // has returned.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Channel delays count in 10 ns with 3 added to the side that is delayed. 0 ns gives {3, 0},
    // -15 ns gives 1 + 3 = 4 in the second word, and 40920 ns gives 4092 + 3 = 4095, the largest
    // value accepted; 10 ns more is refused. In the form with two delays, the first one sets the
    // second word. For register 56 the second argument sets the first word: 700000 ns would be
    // 70000, too large for 16 bits, and gives 0xFFFF.
    return {
        {"DDSPowerZero", [](SignalPath& s, NyxSystem&) { return s.SetDDSPower(0); }, {ByteW(1, 0, 255)}},
        {"DDSPowerFull", [](SignalPath& s, NyxSystem&) { return s.SetDDSPower(100); }, {ByteW(1, 0, 0)}},
        {"DDSPowerHalf", [](SignalPath& s, NyxSystem&) { return s.SetDDSPower(50); }, {ByteW(1, 0, 127)}},
        {"DDSPowerNaNIsZero", [nan](SignalPath& s, NyxSystem&) { return s.SetDDSPower(nan); },
         {ByteW(1, 0, 255)}},
        {"AmplitudeAllChannels",
         [](SignalPath& s, NyxSystem&) { return s.SetRFAmplitude(2, 100, RFChannel()); },
         {ByteW(1, 1, 255)},
         std::vector<Wire>{ByteW(1, 1, 255), ByteW(1, 2, 255), ByteW(1, 8, 255), ByteW(1, 9, 255)}},
        {"AmplitudeSource3Channel3",
         [](SignalPath& s, NyxSystem&) { return s.SetRFAmplitude(3, 50, 3); },
         {ByteW(1, 2, 127)},
         std::vector<Wire>{ByteW(1, 8, 127)}},
        {"AmplitudeSource4", [](SignalPath& s, NyxSystem&) { return s.SetRFAmplitude(4, 50, 4); },
         None(), std::vector<Wire>{ByteW(1, 9, 127)}},
        {"AmplitudeUnknownSourceRefused",
         [](SignalPath& s, NyxSystem&) { return s.SetRFAmplitude(5, 50, 1); }, None()},
        {"SourceChannel3", [](SignalPath& s, NyxSystem&) { return s.SelectAmplitudeSource(2, 3); },
         {CtlW(0x000C, 8)}, std::vector<Wire>{CtlW(0x0040, 0)}},
        {"SourceOneAllChannels",
         [](SignalPath& s, NyxSystem&) { return s.SelectAmplitudeSource(1, RFChannel()); },
         {CtlW(0x000C, 4)}, std::vector<Wire>{CtlW(0x00CC, 0xFFFF)}},
        {"SourceFour", [](SignalPath& s, NyxSystem&) { return s.SelectAmplitudeSource(4, 1); },
         None(), std::vector<Wire>{CtlW(0x0004, 0)}},
        {"PhaseHalfTurnChannel2", [](SignalPath& s, NyxSystem&) { return s.SetPhaseOffset(2, 180.0); },
         {RegW(10, {8191})}},
        {"PhaseNotWrapped", [](SignalPath& s, NyxSystem&) { return s.SetPhaseOffset(4, 720.0); },
         {RegW(12, {32766})}},
        {"PhaseNegativeLow16Bits", [](SignalPath& s, NyxSystem&) { return s.SetPhaseOffset(1, -90.0); },
         {RegW(9, {0xF000})}},
        {"PhaseNaN", [nan](SignalPath& s, NyxSystem&) { return s.SetPhaseOffset(1, nan); },
         {RegW(9, {kNaNDegrees})}},
        {"PhaseHuge", [](SignalPath& s, NyxSystem&) { return s.SetPhaseOffset(1, 1e300); },
         {RegW(9, {0xFFFF})}},
        {"PhaseAllChannelsRefused",
         [](SignalPath& s, NyxSystem&) { return s.SetPhaseOffset(RFChannel(), 10.0); }, None()},
        {"Register13Bit0", [](SignalPath& s, NyxSystem&) { return s.SetRegister13Bit0(true); },
         {RegW(31, {1}), RegW(13, {1})}},
        {"Register13Bits1And2",
         [](SignalPath& s, NyxSystem&) { return s.SetRegister13Bits1And2(true, false); },
         {RegW(31, {6}), RegW(13, {4})}},
        {"Register13Bit4", [](SignalPath& s, NyxSystem&) { return s.SetRegister13Bit4(true); },
         {RegW(31, {0x10}), RegW(13, {0x10})}},
        {"DelayZero", [](SignalPath& s, NyxSystem&) { return s.SetChannelDelay(0ns); }, {RegW(81, {3, 0})}},
        {"DelayNegative", [](SignalPath& s, NyxSystem&) { return s.SetChannelDelay(-15ns); },
         {RegW(81, {0, 4})}},
        {"DelayLargest", [](SignalPath& s, NyxSystem&) { return s.SetChannelDelay(40920ns); },
         {RegW(81, {4095, 0})}},
        {"DelayTooLong", [](SignalPath& s, NyxSystem&) { return s.SetChannelDelay(40930ns); }, None()},
        {"DelayTooNegative", [](SignalPath& s, NyxSystem&) { return s.SetChannelDelay(-40930ns); }, None()},
        {"DelayPairZero", [](SignalPath& s, NyxSystem&) { return s.SetChannelDelay(0ns, 0ns); },
         {RegW(81, {3, 0})}},
        {"DelayPairFirst", [](SignalPath& s, NyxSystem&) { return s.SetChannelDelay(50ns, 0ns); },
         {RegW(81, {0, 8})}},
        {"DelayPairSecond", [](SignalPath& s, NyxSystem&) { return s.SetChannelDelay(0ns, 50ns); },
         {RegW(81, {8, 0})}},
        {"DelayPairNegative", [](SignalPath& s, NyxSystem&) { return s.SetChannelDelay(-10ns, 0ns); },
         None()},
        {"Timing56", [](SignalPath& s, NyxSystem&) { return s.SetRegister56Timing(40960ns, 700000ns); },
         {RegW(56, {0xFFFF, 0x1800})}},
        {"Timing56Largest", [](SignalPath& s, NyxSystem&) { return s.SetRegister56Timing(655350ns, -20ns); },
         {RegW(56, {0xFFFF, 0xFFFF})}},
        {"Timing56TooLong", [](SignalPath& s, NyxSystem&) { return s.SetRegister56Timing(655360ns, 0ns); },
         None()},
        {"Timing56NegativeFirst",
         [](SignalPath& s, NyxSystem&) { return s.SetRegister56Timing(-10ns, 0ns); }, None()},
        {"Register79", [](SignalPath& s, NyxSystem&) { return s.SetRegister79(true); }, {RegW(79, {1})}},
        {"Register80Bit7", [](SignalPath& s, NyxSystem&) { return s.SetRegister80Bit(1, 7); },
         {RegW(31, {0x80}), RegW(80, {0xFFFF})}},
        {"Register80Unmasked", [](SignalPath& s, NyxSystem&) { return s.SetRegister80Bit(0, INT_MAX); },
         {RegW(80, {0})}},
        {"Register80Bit12", [](SignalPath& s, NyxSystem&) { return s.SetRegister80Bit(1, 12); }, None()},
        {"Register26", [](SignalPath& s, NyxSystem&) { return s.SetRegister26(1, 300, true, false); },
         {RegW(26, {0x0BFF})}},
        {"Register26OtherMode", [](SignalPath& s, NyxSystem&) { return s.SetRegister26(7, 5, false, true); },
         {RegW(26, {0x1005})}},
        {"Selector", [](SignalPath& s, NyxSystem&) { return s.SetRegister1Selector(1, 12); },
         {RegW(31, {0xF800}), RegW(1, {0x4000})}},
        {"SelectorField2", [](SignalPath& s, NyxSystem&) { return s.SetRegister1Selector(2, 23); },
         {RegW(31, {0x00E0}), RegW(1, {0x0020})}},
        // No mask is left behind for the next write of another operation.
        {"SelectorUnknownCode", [](SignalPath& s, NyxSystem&) { return s.SetRegister1Selector(0, 5); },
         None()},
        {"SelectorUnknownField", [](SignalPath& s, NyxSystem&) { return s.SetRegister1Selector(3, 0); },
         None()},
        {"ControlBit13", [](SignalPath& s, NyxSystem&) { return s.SetControlBit13(); },
         {CtlW(0x2000, 0x2000)}},
        {"VelocityCompensation",
         [](SignalPath& s, NyxSystem&) {
             SignalPath::VelocityCompensation vc;
             // Any value but 0 switches this on. It reaches the unit as bit 1 of the first word,
             // so 5 gives 2.
             vc.Enable1 = 5;
             vc.Word0 = 0x1234;
             vc.Word1 = 7;
             // Slopes are sent as the 16 bits of their two's complement form: -2 becomes 0xFFFE.
             vc.Slope[0] = -2;
             vc.Slope[1] = 300;
             return s.SetVelocityCompensation(vc);
         },
         {RegW(49, {2, 0x1234, 7, 0, 0, 0xFFFE, 300})}},
        {"ClearVelocityCompensation", [](SignalPath& s, NyxSystem&) { return s.ClearVelocityCompensation(); },
         {RegW(54, {0, 0})}},
        {"CalibrationTone",
         [](SignalPath& s, NyxSystem&) { return s.SetCalibrationTone(FAP(100.0, 50.0, 90.0)); },
         {RegW(2, {0x0FFF, 511, 26214})}},
        {"FrequencyOffsetChannel3",
         [](SignalPath& s, NyxSystem&) { return s.SetFrequencyOffset(10.0, 3); },
         {RegW(76, {2621})}},
        {"NegativeOffsetAll",
         [](SignalPath& s, NyxSystem&) { return s.SetNegativeFrequencyOffset(10.0, RFChannel()); },
         {RegW(74, {0xF5C3, 0xF5C3, 0xF5C3, 0xF5C3})}},
    };
}

// The same table runs against both kinds of model, so an operation added to it is checked on each.
class SignalPathRegisterTest : public SignalPathWorld,
                               public ::testing::WithParamInterface<ModelCase> {};

// Checks the return value and the full list of writes together, so an extra, missing or reordered
// request fails the row.
TEST_P(SignalPathRegisterTest, EachOperationSendsExactlyItsWrites) {
    Become(GetParam().model, GetParam().revision);
    const bool older = std::string(GetParam().model) == "Nyx4b";
    SignalPath path(sys);
    for (const auto& c : RegisterCases()) {
        // Each row starts with an empty log, and one SignalPath serves them all. A mask left
        // behind by one operation would show up in a later row.
        unit.Log().Clear();
        // The second list is used only on the other kind of model, and only if the row has one.
        const std::vector<Wire> want = older || !c.other ? c.older : *c.other;
        EXPECT_EQ(c.op(path, sys), !want.empty()) << c.name;
        EXPECT_EQ(WireOf(Flush()), want) << c.name;
    }
}

// The path is built while the synthesiser is valid and loses it afterwards, so the check has to be
// made on each call and not once in the constructor.
TEST_P(SignalPathRegisterTest, NothingIsSentWithoutAValidSynthesiser) {
    Become(GetParam().model, GetParam().revision);
    SignalPath path(sys);
    Invalidate();
    for (const auto& c : RegisterCases()) EXPECT_FALSE(c.op(path, sys)) << c.name;
    EXPECT_FALSE(path.RequestReadback(0));
    // A status cannot report an error of its own: 0 stands both for no compensation and for not
    // being able to ask.
    EXPECT_EQ(path.GetChannelCompensationStatus(), 0);
    EXPECT_TRUE(Flush().empty());
}

INSTANTIATE_TEST_SUITE_P(Models, SignalPathRegisterTest,
                         ::testing::Values(kScriptModel, kPlainModel), PrintModel);

class SignalPathTest : public SignalPathWorld {};

// Without the limit this model would also write addresses 8 and 9, the places of channels 3 and 4.
// Source 4 is allowed here, as the model is of the other kind.
TEST_F(SignalPathTest, AmplitudeForAllChannelsStopsAtTheSynthesisersChannelCount) {
    NyxSynthesiser::Capabilities caps;
    caps.Channels = 2;
    Become("Nyx4c", 70, caps);
    SignalPath path(sys);
    EXPECT_TRUE(path.SetRFAmplitude(4, 100, RFChannel()));
    EXPECT_EQ(WireOf(Flush()), (std::vector<Wire>{ByteW(1, 1, 255), ByteW(1, 2, 255)}));
}

// One request is let through and the rest are refused. SetRegister80Bit gets its mask out, 8 for
// bit 3, but not its value, and has to report failure although half of it arrived. The amplitude
// call that follows is refused at its first request.
TEST_F(SignalPathTest, RefusedRequestEndsTheOperationBeforeItsNextRequest) {
    SignalPath path(sys);
    cm.RefuseAfter(1);
    EXPECT_FALSE(path.SetRegister80Bit(1, 3));
    EXPECT_FALSE(path.SetRFAmplitude(2, 10, 1));
    // Lifts the limit, so that the flush itself can get through.
    cm.RefuseAfter(-1);
    EXPECT_EQ(WireOf(Flush()), (std::vector<Wire>{RegW(31, {8})}));
}

// Channels 1 to 4 have bits 4 to 7 of register 61. At revision 80 a lock covers a pair, so channel
// 1 gives mask 0x0030 and channel 4 gives 0x00C0; at 83 channel 1 has a mask of its own, 0x0010.
TEST_F(SignalPathTest, ChannelLockMaskFollowsTheFirmwareRevision) {
    struct Case {
        int revision;
        RFChannel channel;
        bool set;
        std::vector<Wire> want;
    };
    // The value written is 0x00F0 or 0 whatever the channel, and the mask in register 31 picks the
    // bits that change. The mask must therefore go first.
    const Case cases[] = {
        {80, 1, true, {RegW(31, {0x0030}), RegW(61, {0x00F0})}},
        {83, 1, true, {RegW(31, {0x0010}), RegW(61, {0x00F0})}},
        {80, 4, false, {RegW(31, {0x00C0}), RegW(61, {0})}},
        {90, RFChannel(), false, {RegW(31, {0x00F0}), RegW(61, {0})}},
        {74, 1, true, {}},
        {74, 2, false, {}},
    };
    for (const auto& c : cases) {
        Become("Nyx4b", c.revision);
        SignalPath path(sys);
        const bool ok = c.set ? path.SetCalibrationToneChannelLock(c.channel)
                              : path.ClearCalibrationToneChannelLock(c.channel);
        // An empty list is again a refusal, here at revision 74 for both set and clear.
        EXPECT_EQ(ok, !c.want.empty()) << c.revision;
        EXPECT_EQ(WireOf(Flush()), c.want) << c.revision;
    }
}

// The caller sees only false, so the log line has to name the revision found and the one needed.
TEST_F(SignalPathTest, ChannelLockOnOldFirmwareSaysWhy) {
    Become("Nyx4b", 74);
    SignalPath path(sys);
    LogCapture log;
    EXPECT_FALSE(path.SetCalibrationToneChannelLock(1));
    EXPECT_FALSE(path.ClearCalibrationToneChannelLock(1));
    EXPECT_TRUE(log.Has("error Tried to set Calibration Tone channel lock but f/w version .74 "
                        "doesn't support it. Need .75"));
    EXPECT_TRUE(log.Has("error Tried to clear Calibration Tone channel lock but f/w version .74 "
                        "doesn't support it. Need .75"));
}

TEST_F(SignalPathTest, ReadsTrustOnlyGoodReplies) {
    Become("Nyx4b", 80);
    // Unit firmware without channel compensation, so that register 69 reads back exactly as set
    // here instead of carrying the firmware's capability bit.
    Sim::Firmware old;
    old.revision = 1;
    unit.SetFirmware(Sim::Board::Synthesiser, old);
    SignalPath path(sys);
    struct Case {
        uint16_t reg69;
        int status;
    };
    // Status 1 needs bit 8 together with at least one of the low four bits. 0x0100 has no low bit
    // and 0x000F lacks bit 8, so both give 0.
    for (const Case& c : {Case{0x0101, 1}, Case{0x0108, 1}, Case{0x0100, 0}, Case{0x000F, 0}}) {
        unit.SetWord(7, 69, c.reg69);
        EXPECT_EQ(path.GetChannelCompensationStatus(), c.status) << c.reg69;
    }
    unit.Inject(Sim::Fault::Refused().At(7, 69));
    // The register holds a value that would give 1, so the 0 below can only come from the refused
    // reply.
    unit.SetWord(7, 69, 0x0101);
    EXPECT_EQ(path.GetChannelCompensationStatus(), 0);

    // Bits 4 and 5 are channels 1 and 2. Asking for all channels is true only when all four bits
    // are set, so it fails here and holds for 0x00F0.
    unit.SetWord(7, 61, 0x0030);
    EXPECT_TRUE(path.GetCalibrationToneChannelLock(2));
    EXPECT_FALSE(path.GetCalibrationToneChannelLock(3));
    EXPECT_FALSE(path.GetCalibrationToneChannelLock(RFChannel()));
    unit.SetWord(7, 61, 0x00F0);
    EXPECT_TRUE(path.GetCalibrationToneChannelLock(RFChannel()));
    // The register still holds 0x00F0: a reply with the error flag counts as not locked, even if
    // its data says otherwise.
    unit.Inject(Sim::Fault::ErrorFlag().At(7, 61));
    EXPECT_FALSE(path.GetCalibrationToneChannelLock(1));

    // Firmware too old for the lock is answered with false without asking the unit.
    Become("Nyx4b", 74);
    EXPECT_FALSE(path.GetCalibrationToneChannelLock(1));
    EXPECT_TRUE(unit.Log().Snapshot().empty());
}

// These setters read register 26, change their own field and write the whole word back. From
// 0x1FFF, mode 2 clears bit 9 and gives 0x1DFF; the flags false and true clear bit 11 and keep bit
// 12, giving 0x15FF; level 7 replaces the low byte, giving 0x1507.
TEST_F(SignalPathTest, Register26KeepsTheOtherFieldsAndWritesNothingAfterABadRead) {
    SignalPath path(sys);
    unit.SetWord(7, 26, 0x1FFF);
    ASSERT_TRUE(path.SetRegister26Mode(2));
    Flush();
    EXPECT_EQ(Reg(26), 0x1DFF);
    ASSERT_TRUE(path.SetRegister26Flags(false, true));
    Flush();
    EXPECT_EQ(Reg(26), 0x15FF);
    // A level above 255 is held at 255. Cutting 1000 to eight bits would give 0xE8 instead.
    ASSERT_TRUE(path.SetRegister26Level(1000));
    Flush();
    EXPECT_EQ(Reg(26), 0x15FF);
    ASSERT_TRUE(path.SetRegister26Level(7));
    Flush();
    EXPECT_EQ(Reg(26), 0x1507);

    unit.Log().Clear();
    unit.Inject(Sim::Fault::Refused().At(7, 26));
    EXPECT_FALSE(path.SetRegister26Level(9));
    // An entry with no data is a read. It is the only request: writing after a failed read would
    // overwrite the other fields with values nobody read.
    EXPECT_EQ(WireOf(Flush()), (std::vector<Wire>{{7, true, 26, {}}}));
    EXPECT_EQ(Reg(26), 0x1507);
}

TEST(VelocityCompensationTest, AxisSlopeIsClampedAndDefined) {
    // The slope depends on the synthesiser's frequency band, so a system needs one installed even
    // though nothing is sent.
    NyxSystem sys;
    NyxSynthesiser::Capabilities caps;  // band 0 to 250 MHz
    sys.SetSynthesiser(NyxSynthesiser("Nyx4b", "t", caps, FWVersion(), FileSystemTable(), nullptr));
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        int axis;
        double khz;
        double mhz;
        bool negate;
        int16_t slope0;
        int16_t slope1;
    };
    // For Plain, 250 / 262.14 is about 0.9537 and 32767 over that about 34358; times 100 / 1000
    // this is 3435.8, cut to 3435. Results beyond 16 bits are held at the ends of the range. A
    // rate of 0 divides to infinity and lands on 32767, while NaN gives 0.
    const Case cases[] = {
        {"Plain", 0, 1000.0, 100.0, false, 3435, 0},  // 32767 / (250 / 262.14) * 100 / 1000
        {"Negated", 1, 1000.0, 100.0, true, 0, -3435},
        {"ClampedHigh", 0, 1.0, 1000.0, false, 32767, 0},
        {"ClampedLow", 0, 1.0, 1000.0, true, -32768, 0},
        {"ZeroRate", 0, 0.0, 10.0, false, 32767, 0},
        {"NaNRate", 0, nan, 10.0, false, 0, 0},
        {"InfiniteFrequency", 1, 1.0, -inf, false, 0, -32768},
        {"OtherAxis", 2, 1.0, 10.0, false, 0, 0},
    };
    for (const auto& c : cases) {
        // A new object has both slopes at 0, so the slope of the axis not named shows whether it
        // was left alone. Axis 2 changes neither.
        SignalPath::VelocityCompensation vc;
        vc.SetAxisSlope(sys, c.axis, c.khz, c.mhz, c.negate);
        EXPECT_EQ(vc.Slope[0], c.slope0) << c.name;
        EXPECT_EQ(vc.Slope[1], c.slope1) << c.name;
    }
}

class ReadbackTest : public SignalPathWorld {
  protected:
    // One recorder takes both events, so their order across the two registers can be checked as
    // well.
    void Subscribe(SignalPath& path) {
        path.Subscribe(SignalPathEvent::Register52Value, &events);
        path.Subscribe(SignalPathEvent::Register53Value, &events);
    }
    // As a member of the fixture it outlives the SignalPath each test builds in its body, so no
    // event can reach a dead recorder.
    EventRecorder events;
};

// A handler of a readback may destroy the object, on its readback thread: the thread ends on
// its own once the handler returns, and the readback asked for meanwhile is not raised.
TEST_F(ReadbackTest, HandlerOfAReadbackMayDestroyTheObject) {
    // Taken before the object exists, so the count after its destruction shows whether it gave
    // back all its subscriptions on the connection.
    const std::size_t held = cm.Subscriptions();
    std::size_t left = 0;
    auto owned = std::make_unique<SignalPath>(sys);
    unit.SetWord(7, 52, 3);
    unit.SetWord(7, 53, 4);
    std::atomic<bool> secondAsked{false};
    ActOnce h(-1, [&] {
        // Waits for the second request, so that a readback is still outstanding when the object
        // goes. Without the wait the handler could destroy it before that request was made.
        ASSERT_TRUE(WaitUntil([&] { return secondAsked.load(); }));
        owned.reset();
        left = cm.Subscriptions();
    });
    owned->Subscribe(SignalPathEvent::Register52Value, &h);
    owned->Subscribe(SignalPathEvent::Register53Value, &h);
    Watched([&] {
        SignalPath& p = *owned;
        ASSERT_TRUE(p.RequestReadback(0));
        ASSERT_TRUE(p.RequestReadback(1));
        // From here on the handler may destroy the object at any moment, so this thread does not
        // touch p again.
        secondAsked = true;
        ASSERT_TRUE(h.WaitActed());
    });
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(left, held) << "the owner still held the connection when its destructor returned";
    // A full round trip after the destruction shows that the connection still works and gives a
    // late reply time to arrive before the calls are counted.
    EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(HostReport(17, 0x80, 0))));
    EXPECT_EQ(h.CallsAfter(), 0);
}

// The register is read as a signed 16-bit number and multiplied by 128: 0xFFFE is -2 and gives
// -256, 0x0010 is 16 and gives 2048. Readback 0 reads register 52 and raises event 1; readback 1
// reads register 53 and raises event 2.
TEST_F(ReadbackTest, ValuesArriveAsSignedEventsTimes128) {
    SignalPath path(sys);
    Subscribe(path);
    unit.SetWord(7, 52, 0xFFFE);
    unit.SetWord(7, 53, 0x0010);
    ASSERT_TRUE(path.RequestReadback(0));
    // Waiting for the first value before asking for the second fixes the order of the recorded
    // events.
    ASSERT_TRUE(events.WaitForCount(SignalPathEvent::Register52Value, 1));
    ASSERT_TRUE(path.RequestReadback(1));
    ASSERT_TRUE(events.WaitForCount(SignalPathEvent::Register53Value, 1));
    EXPECT_EQ(events.Events(), (std::vector<RecordedEvent>{{1, -256, 0, {}, 1}, {2, 2048, 0, {}, 1}}));
    EXPECT_EQ(WireOf(unit.Log().Snapshot()),
              (std::vector<Wire>{{7, true, 52, {}}, {7, true, 53, {}}}));
    LogCapture log;
    // Only 0 and 1 name a readback. Others are refused at once, with the number in the log line.
    EXPECT_FALSE(path.RequestReadback(2));
    EXPECT_FALSE(path.RequestReadback(-1));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "error SignalPath: readback 2 refused, only 0 and 1 exist",
                               "error SignalPath: readback -1 refused, only 0 and 1 exist"}));
}

// The reply can overtake the return of SendMsg, when the path does not yet know which id to wait
// for. It has to keep such a reply and match it once the id is known, or the value would be lost.
TEST_F(ReadbackTest, AReplyReportedBeforeTheIdIsKnownStillCounts) {
    SignalPath path(sys);
    Subscribe(path);
    // Subscribed after the signal path's receiver: once it has heard the reply, so has the
    // receiver, before SendMsg returns the id.
    EventRecorder watcher;
    watcher.Attach(cm, {3, 5});
    // The most negative register value: -32768 * 128 is -4194304, which needs the wider event
    // parameter.
    unit.SetWord(7, 53, 0x8000);
    cm.AnswerBeforeReturning(&watcher);
    ASSERT_TRUE(path.RequestReadback(1));
    cm.AnswerBeforeReturning(nullptr);
    ASSERT_TRUE(events.WaitForCount(SignalPathEvent::Register53Value, 1));
    EXPECT_EQ(events.Events(), (std::vector<RecordedEvent>{{2, -32768 * 128, 0, {}, 1}}));
}

// A refused or flagged readback gives no value, whatever its reply carries; each failed one
// says so in one log line.
TEST_F(ReadbackTest, FailedOrRefusedReadsRaiseNothing) {
    SignalPath path(sys);
    Subscribe(path);
    LogCapture log;
    unit.SetWord(7, 52, 5);
    // Each fault is used up by one read. The requests below meet a refusal on 52, an error flag
    // and then a bad checksum on 53, and last a good read of 52, which gives 5 * 128 = 640.
    unit.Inject(Sim::Fault::Refused().At(7, 52));
    unit.Inject(Sim::Fault::ErrorFlag().At(7, 53));
    unit.Inject(Sim::Fault::BadCrc().At(7, 53));
    ASSERT_TRUE(path.RequestReadback(0));
    ASSERT_TRUE(path.RequestReadback(1));
    ASSERT_TRUE(path.RequestReadback(1));
    ASSERT_TRUE(path.RequestReadback(0));
    // The good read was asked for last, so its value is the sign that the failed ones before it
    // have been dealt with.
    ASSERT_TRUE(events.WaitForCount(SignalPathEvent::Register52Value, 1));
    Flush();
    EXPECT_EQ(events.Events(), (std::vector<RecordedEvent>{{1, 640, 0, {}, 1}}));
    std::vector<std::string> said;
    for (const std::string& line : log.Lines()) {
        if (line.find("SignalPath: readback of register") == std::string::npos) continue;
        const auto reason = line.find("its reply ");
        // A line without this text would make the position below meaningless, so the test stops
        // here.
        ASSERT_NE(reason, std::string::npos) << line;
        // The 9 is the length of "register " and the 10 below that of "its reply ". What is kept
        // is the start of the line up to the register number and the reason; the wording between
        // them is not compared.
        const auto reg = line.find("register ") + 9;
        said.push_back(line.substr(0, line.find(' ', reg)) + ": " + line.substr(reason + 10));
    }
    EXPECT_EQ(said, (std::vector<std::string>{
                        "error SignalPath: readback of register 52: was refused",
                        "error SignalPath: readback of register 53: carried the error flag",
                        "error SignalPath: readback of register 53: came back corrupted"}));
}

TEST_F(ReadbackTest, ManyReadbacksEachRaiseTheirValue) {
    // A handler that asks for the next readback from inside the event: the event is raised
    // without the signal path's lock.
    SignalPath path(sys);
    // The handler calls back into the path that raised the event, which would deadlock if an
    // ordinary lock were held during the call.
    struct Chain : EventRecorder {
        SignalPath* path = nullptr;
        int left = 20;
        void OnEvent(const RecordedEvent&) override {
            // The test asks for the first readback and the handler for the next 19, as left falls
            // from 19 to 1; at 0 the chain ends. The remainder alternates between the two
            // registers.
            if (--left > 0) path->RequestReadback(left % 2);
        }
    } chain;
    chain.path = &path;
    path.Subscribe(SignalPathEvent::Register52Value, &chain);
    path.Subscribe(SignalPathEvent::Register53Value, &chain);
    // Register 52 holds 1 and raises event 1, register 53 holds 2 and raises event 2, so each
    // value must equal its event number times 128. A reply matched to the wrong register would
    // break that.
    unit.SetWord(7, 52, 1);
    unit.SetWord(7, 53, 2);
    ASSERT_TRUE(path.RequestReadback(0));
    ASSERT_TRUE(chain.WaitFor([](const std::vector<RecordedEvent>& ev) { return ev.size() >= 20; },
                              10000ms));
    for (const auto& e : chain.Events()) EXPECT_EQ(e.param, e.event * 128);
    // The chain was declared after the path and is destroyed before it, so it has to leave the
    // path's subscriber lists first.
    path.Unsubscribe(SignalPathEvent::Register52Value, &chain);
    path.Unsubscribe(SignalPathEvent::Register53Value, &chain);
}

}  // namespace
}  // namespace Nyx::Testing
