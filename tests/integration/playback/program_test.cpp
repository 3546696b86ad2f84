// What reaches the controller when playback starts: the playback registers of each trigger,
// repeat and clock mode, the dividers and the start requests of both controller generations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nyx/data/Image.h"
#include "playback/PlaybackWorld.h"

namespace Nyx::Testing {
namespace {

using Config = ImagePlayer::PlayConfiguration;

// The defaults leave both polarities and the delay at zero, so a case names them only when its
// registers depend on them.
Config Make(int clockSource, int trigger, int repeatMode, int repeatCount, int polA = 0,
            int polB = 0, uint16_t delay = 0) {
    Config c;
    c.ClockSource = clockSource;
    c.TriggerMode = trigger;
    c.RepeatMode = repeatMode;
    c.RepeatCount = repeatCount;
    c.PolarityA = polA;
    c.PolarityB = polB;
    c.Delay = delay;
    return c;
}

struct ProgramCase {
    const char* name;
    ControllerModel controller;
    Config config;
    // The player is built with the internal clock frequency, or with an external divider when
    // `divider` is set.
    double clockHz;
    // Zero and negative dividers are cases of their own, so "no divider" needs an empty optional
    // and not a reserved number. When this is set, `clockHz` is not used.
    std::optional<int> divider;
    std::vector<Written> expected;  // every write of Play, in order
};

void PrintTo(const ProgramCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr ControllerModel kRecordPath{};
// The fields are, in order, FastTransfer, the major version, a value these tests keep at 80,
// simultaneous playback and the largest image in points.
constexpr ControllerModel kFast{true, 2, 80, false, 4096};

class Program : public PlaybackWorld, public ::testing::WithParamInterface<ProgramCase> {};

// The FastTransfer start: the play request by UUID (its value column holds the UUID's first
// four bytes; the payload has a test of its own), the image length, then the command.
std::vector<Written> FastStart(uint32_t points = 100) {
    // The table relies on Stored() using this UUID and 100 points by default. If those defaults
    // change, the expected writes here must change with them.
    const auto uuid = UuidOf(3);
    const uint32_t head = Sim::ReadLe(Sim::Bytes(uuid.begin(), uuid.end()), 0, 4);
    // The length of 20 is the 16 UUID bytes plus four more: three for the repeat count and one for
    // the mode. That holds for major version 2; version 1 sends 18.
    return {{22, 0, head, 20}, Reg(64, points, 4), Reg(53, 4)};
}

std::vector<Written> Join(std::vector<Written> a, const std::vector<Written>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Register 51 holds the trigger in its low bits, 0x04 for clock source 1, 0x08 for endless repeat
// and the low count byte on top: 300 is 0x12c, so trigger 3 gives 0x2c03 and register 70 gets 1.
// Polarity A counts 1 and B counts 2 in register 52. The internal divider is 1 MHz over the
// frequency, so 10 Hz would need 100000 and is held at 65535. FastTransfer changes to 100 MHz from
// 5000 Hz up: 100000000 / 5000 is 20000, with 8 in register 54. Its external divider goes to
// register 69 instead of 49.
const ProgramCase kProgramCases[] = {
    {"EndlessOnRecordPath", kRecordPath, Config(2), 1000.0, std::nullopt,
     {Reg(51, 0x0b), Reg(49, 1000), SynthReg72(), Reg(53, 4)}},
    {"CountedRepeatCarriesHighByte", kRecordPath, Make(0, 3, 1, 300), 1000.0, std::nullopt,
     {Reg(51, 0x2c03), Reg(70, 1), Reg(49, 1000), SynthReg72(), Reg(53, 4)}},
    {"EightBitRepeatLeavesHighByte", kRecordPath, Make(0, 3, 3, 300), 1000.0, std::nullopt,
     {Reg(51, 0x2c03), Reg(49, 1000), SynthReg72(), Reg(53, 4)}},
    {"UnknownTriggerInternalClock", kRecordPath, Make(0, 5, 0, 0), 1000.0, std::nullopt,
     {Reg(51, 0x00), Reg(49, 1000), SynthReg72(), Reg(53, 4)}},
    {"UnknownTriggerExternalClockWritesPolarity", kRecordPath, Make(1, 5, 0, 0, 1, 1), 0.0, 7,
     {Reg(51, 0x04), Reg(52, 3), Reg(49, 7), SynthReg72(), Reg(53, 4)}},
    {"DelayedTrigger", kRecordPath, Make(0, 0, 0, 0, 0, 1, 1234), 1000.0, std::nullopt,
     {Reg(51, 0x00), Reg(50, 1234), Reg(52, 2), Reg(49, 1000), SynthReg72(), Reg(53, 4)}},
    {"ExternalDividerZeroIsOne", kRecordPath, Make(2, 3, 0, 0), 0.0, 0,
     {Reg(51, 0x03), Reg(49, 1), SynthReg72(), Reg(53, 4)}},
    {"ExternalDividerNegativeIsOne", kRecordPath, Make(2, 3, 0, 0), 0.0, -5,
     {Reg(51, 0x03), Reg(49, 1), SynthReg72(), Reg(53, 4)}},
    {"ExternalDividerAbove16BitsIsHeld", kRecordPath, Make(2, 3, 0, 0), 0.0, 70000,
     {Reg(51, 0x03), Reg(49, 65535), SynthReg72(), Reg(53, 4)}},
    {"SlowInternalClockHeldAt16Bits", kRecordPath, Config(), 10.0, std::nullopt,
     {Reg(51, 0x03), Reg(49, 65535), SynthReg72(), Reg(53, 4)}},
    {"NaNClockGivesDividerOne", kRecordPath, Config(), std::numeric_limits<double>::quiet_NaN(),
     std::nullopt, {Reg(51, 0x03), Reg(49, 1), SynthReg72(), Reg(53, 4)}},
    {"FastClockFrom5000Hz", kFast, Make(0, 3, 1, 300), 5000.0, std::nullopt,
     Join({Reg(51, 0x2c03), Reg(70, 1), Reg(54, 8), Reg(49, 20000), SynthReg72()}, FastStart())},
    {"SlowClockJustBelow5000Hz", kFast, Make(0, 3, 1, 300), 4999.9, std::nullopt,
     Join({Reg(51, 0x2c03), Reg(70, 1), Reg(54, 0), Reg(49, 200), SynthReg72()}, FastStart())},
    {"ExternalDividerOnFastTransfer", kFast, Make(2, 3, 1, 300), 0.0, 70000,
     Join({Reg(51, 0x2c03), Reg(70, 1), Reg(54, 0), Reg(69, 65535), SynthReg72()}, FastStart())},
};

TEST_P(Program, WritesTheRegistersOfTheConfiguration) {
    const auto& c = GetParam();
    Describe(c.controller);
    const ImageTableEntry entry = Stored();
    // The divider and the frequency select different constructors, so the player must be built on
    // the branch that matches the case.
    auto player = c.divider ? std::make_unique<ImagePlayer>(sys, entry, c.config, *c.divider)
                            : std::make_unique<ImagePlayer>(sys, entry, c.config,
                                                            Frequency(c.clockHz));
    // A refused start writes nothing, so there would be no registers worth comparing after a
    // failure here.
    ASSERT_TRUE(player->Play(0));
    EXPECT_EQ(AwaitWrites(c.expected.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Playback, Program, ::testing::ValuesIn(kProgramCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PayloadCase {
    const char* name;
    int major;
    Config config;
    std::vector<uint8_t> tail;  // the bytes after the UUID
};

void PrintTo(const PayloadCase& c, std::ostream* os) {
    *os << c.name;
}

class PlayRequest : public PlaybackWorld, public ::testing::WithParamInterface<PayloadCase> {};

// The count goes out low byte first, followed by the repeat mode: 300 is 44 + 1 * 256, hence 44,
// 1, 0 and mode 1. Major version 1 has room for the low byte only, which leaves 44. Mode 3 keeps
// all 24 bits here, unlike on the record path, where it drops the high byte.
const PayloadCase kPayloadCases[] = {
    {"Major2Carries24BitCount", 2, Make(0, 3, 1, 300), {44, 1, 0, 1}},
    {"Major2HighCountByte", 2, Make(0, 3, 3, 0x123456), {0x56, 0x34, 0x12, 3}},
    {"Major1CarriesOneByte", 1, Make(0, 3, 1, 300), {44, 1}},
    {"EndlessRepeat", 1, Config(2), {0, 2}},
};

TEST_P(PlayRequest, CarriesUuidRepeatCountAndMode) {
    const auto& c = GetParam();
    Describe({true, c.major, 80, false, 4096});
    ImagePlayer player(sys, Stored(), c.config, Frequency(1000.0));
    ASSERT_TRUE(player.Play(0));
    // The start command is the last write of the sequence, so once it has arrived the play request
    // sent before it can be looked up.
    AwaitWriteOf(17, 53);
    const auto requests = Sent(22);
    ASSERT_EQ(requests.size(), 1u);
    const auto uuid = UuidOf(3);
    Sim::Bytes expected(uuid.begin(), uuid.end());
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    // The full payload is compared because the value column used by the register tests covers just
    // the first four bytes and would miss a wrong count or mode.
    EXPECT_EQ(requests[0].payload, expected);
    EXPECT_EQ(requests[0].len, expected.size());
    EXPECT_EQ(requests[0].addr, 0);
}

INSTANTIATE_TEST_SUITE_P(Playback, PlayRequest, ::testing::ValuesIn(kPayloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackWorld, ImageLengthIsHeldToTheControllersLargestImage) {
    // The largest image is set to 64 points and the stored one has 100, so the length written must
    // be 64.
    Describe({true, 2, 80, false, 64});
    ImagePlayer player(sys, Stored(100), Frequency(1000.0));
    ASSERT_TRUE(player.Play(1));
    const auto writes = AwaitWriteOf(17, 53);
    ASSERT_GE(writes.size(), 2u);
    // The length goes directly before the start command. Counting from the end keeps the check
    // independent of how many setup registers come first.
    EXPECT_EQ(writes[writes.size() - 2], Reg(64, 64, 4));
    EXPECT_EQ(writes.back(), Reg(53, 8)) << "start mode 1 uses the other start command";
}

struct DelayCase {
    const char* name;
    double seconds;
    uint32_t units;
};

void PrintTo(const DelayCase& c, std::ostream* os) {
    *os << c.name;
}

class Delay : public PlaybackWorld, public ::testing::WithParamInterface<DelayCase> {};

// One unit is 100 microseconds, so 0.5 s gives 5000 and 0.00015 s, which is 1.5 units, is cut to
// 1. Ten seconds would be 100000 units and is held at 65535, as is infinity, while negative and
// NaN delays become 0.
const DelayCase kDelayCases[] = {
    {"HalfSecond", 0.5, 5000},
    {"TruncatedTowardZero", 0.00015, 1},
    {"Negative", -1.0, 0},
    {"NaN", std::numeric_limits<double>::quiet_NaN(), 0},
    {"AboveSixteenBits", 10.0, 65535},
    {"Infinite", std::numeric_limits<double>::infinity(), 65535},
};

TEST_P(Delay, SelectsTheDelayedTriggerWithTheDelayLimitedTo16Bits) {
    const auto& c = GetParam();
    ImagePlayer player(sys, Stored(), Frequency(1000.0));
    // SetDelay also changes the trigger: the default configuration writes 0x03 to register 51, but
    // after this call the trigger bits are 0.
    player.SetDelay(Duration(c.seconds));
    ASSERT_TRUE(player.Play(0));
    // A delayed start takes six writes, since registers 50 and 52 join the usual four. The size
    // check that follows guards the indexing if fewer arrive.
    const auto writes = AwaitWrites(6);
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[0], Reg(51, 0x00));
    EXPECT_EQ(writes[1], Reg(50, c.units));
    EXPECT_EQ(writes[2], Reg(52, 0));
}

INSTANTIATE_TEST_SUITE_P(Playback, Delay, ::testing::ValuesIn(kDelayCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackWorld, ImageSettingsAreTakenAtConstruction) {
    Image image(10, ImagePoint(), Frequency(2000.0));
    Store(image.GetUUID(), 10);
    ImagePlayer player(sys, image);
    // At 100 Hz the divider would be 10000. The expected 500 is 1 MHz over the 2000 Hz the image
    // had when the player was built, so a later change to the image must not reach the player.
    image.SetIntOsc(Frequency(100.0));
    ASSERT_TRUE(player.Play(0));
    EXPECT_EQ(AwaitWrites(4), (std::vector<Written>{Reg(51, 0x03), Reg(49, 500), SynthReg72(),
                                              Reg(53, 4)}));
}

}  // namespace
}  // namespace Nyx::Testing
