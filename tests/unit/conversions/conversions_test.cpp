/*
 * Compares the conversions from physical units to device words with numbers worked out by hand.
 * Each test builds a system from controller and synthesiser capabilities, since bit widths,
 * frequency limits and image rates all come from there. Most tests pass tables of labelled lambdas
 * to Check, starting from the Reference capabilities and changing the fields of interest. The
 * later tests cover inputs and capabilities for which no sensible word exists, where the result is
 * mostly 0 and never an undefined conversion.
 */
#include "nyx/types/Conversions.h"

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageTable.h"
#include "nyx/device/FileSystemTable.h"

namespace {

using namespace Nyx;

// Initialising this constant turns logging off for the whole process; its value is not used.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

NyxSystem SystemWith(const NyxController::Capabilities& ctrl,
                     const NyxSynthesiser::Capabilities& synth) {
    NyxSystem system;
    system.SetController(NyxController("C", "", ctrl, FWVersion(), {}));
    system.SetSynthesiser(NyxSynthesiser("S", "", synth, FWVersion(), {}, nullptr));
    return system;
}

// LowerFreq 0 MHz, UpperFreq 250 MHz, FreqBits 16, AmplBits 10, PhsBits 12, SysClock 500 MHz,
// LUTAmplBits 12, LUTPhaseBits 14.
NyxSynthesiser::Capabilities Reference() {
    // Returned by value, so a test can alter its own copy without touching the others. The
    // expected numbers in several tests depend on these values.
    NyxSynthesiser::Capabilities c;
    c.LowerFreq = MHz(0);
    c.UpperFreq = MHz(250);
    c.FreqBits = 16;
    c.AmplBits = 10;
    c.PhsBits = 12;
    c.SysClock = MHz(500);
    c.LUTAmplBits = 12;
    c.LUTPhaseBits = 14;
    return c;
}

// Holding the conversion as a function of the system lets conversions with different argument
// types share one table.
struct Case {
    const char* what;
    std::function<std::uint32_t(const NyxSystem&)> convert;
    std::uint32_t expected;
};

void Check(const NyxSystem& system, const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(c.convert(system), c.expected) << c.what;
}

// Fractions are cut, not rounded: 125 of 250 MHz is 0.5 * 65535 = 32767.5 and gives 32767. A
// negated offset is the two's complement within FreqBits, 65536 - 2621 = 62915. The DDS word is
// the share of SysClock times 2^32 - 1, so 100 of 500 MHz gives 858993459. The sweep forms put the
// same word at the top of 32 bits: 1023 << 22 for amplitude and 8191 << 18 for phase. Phases are
// wrapped first, so 720.5 degrees counts as 0.5.
TEST(Conversions, ReferenceSynthesiser) {
    const NyxSystem system = SystemWith({}, Reference());
    Check(
        system,
        {
            {"freq 250", [](auto& s) { return FrequencyToWord(s, MHz(250)); }, 65535},
            {"freq 300 clamps", [](auto& s) { return FrequencyToWord(s, MHz(300)); }, 65535},
            {"freq -5 clamps", [](auto& s) { return FrequencyToWord(s, MHz(-5)); }, 0},
            {"freq 125", [](auto& s) { return FrequencyToWord(s, MHz(125)); }, 32767},
            {"freq given in Hz", [](auto& s) { return FrequencyToWord(s, Frequency(125e6)); },
             32767},
            {"offset 10", [](auto& s) { return FrequencyOffsetToWord(s, MHz(10), 0); }, 2621},
            {"offset 10 negated", [](auto& s) { return FrequencyOffsetToWord(s, MHz(10), 1); },
             62915},
            {"offset 200 clamps to half the band",
             [](auto& s) { return FrequencyOffsetToWord(s, MHz(200), 0); }, 32767},
            {"offset -10 without negate",
             [](auto& s) { return FrequencyOffsetToWord(s, MHz(-10), 0); }, 0},
            {"dds 100", [](auto& s) { return FrequencyToDDSWord(s, MHz(100)); }, 858993459},
            {"dds 300 clamps", [](auto& s) { return FrequencyToDDSWord(s, MHz(300)); }, 2147483647},
            {"ampl 50", [](auto& s) { return AmplitudeToWord(s, 50); }, 511},
            {"ampl 100", [](auto& s) { return AmplitudeToWord(s, 100); }, 1023},
            {"lut ampl 100", [](auto& s) { return AmplitudeToLUTWord(s, 100); }, 4095},
            {"dds ampl 100", [](auto& s) { return AmplitudeToDDSWord(s, 100); }, 1023},
            {"dds ampl sweep 100", [](auto& s) { return AmplitudeToDDSSweepWord(s, 100); },
             4290772992u},
            {"phase 90", [](auto& s) { return PhaseToWord(s, 90); }, 1023},
            {"phase -90", [](auto& s) { return PhaseToWord(s, -90); }, 3071},
            {"lut phase 180", [](auto& s) { return PhaseToLUTWord(s, 180); }, 8191},
            {"dds phase -90", [](auto& s) { return PhaseToDDSWord(s, -90); }, 12287},
            {"dds phase 360", [](auto& s) { return PhaseToDDSWord(s, 360); }, 0},
            {"dds phase 720.5", [](auto& s) { return PhaseToDDSWord(s, 720.5); }, 22},
            {"dds phase sweep 180", [](auto& s) { return PhaseToDDSSweepWord(s, 180); },
             2147221504u},
        });
}

// Converting NaN or an infinity to an integer is undefined in C++, so these inputs need an answer
// of their own, which is 0. An infinite phase has no remainder within a turn and is treated like
// NaN.
TEST(Conversions, InputsWithoutAWord) {
    const NyxSystem system = SystemWith({}, Reference());
    Check(system,
          {
              {"freq NaN", [](auto& s) { return FrequencyToWord(s, MHz(kNaN)); }, 0},
              {"offset NaN", [](auto& s) { return FrequencyOffsetToWord(s, MHz(kNaN), 1); }, 0},
              {"dds NaN", [](auto& s) { return FrequencyToDDSWord(s, MHz(kNaN)); }, 0},
              {"dds negative", [](auto& s) { return FrequencyToDDSWord(s, MHz(-10)); }, 0},
              {"ampl NaN", [](auto& s) { return AmplitudeToWord(s, kNaN); }, 0},
              {"dds ampl NaN", [](auto& s) { return AmplitudeToDDSWord(s, kNaN); }, 0},
              {"phase NaN", [](auto& s) { return PhaseToWord(s, kNaN); }, 0},
              {"phase infinite", [](auto& s) { return PhaseToWord(s, kInf); }, 0},
              {"dds phase -infinite", [](auto& s) { return PhaseToDDSWord(s, -kInf); }, 0},
              {"lut phase NaN", [](auto& s) { return PhaseToLUTWord(s, kNaN); }, 0},
          });
}

TEST(Conversions, WidthsOutsideAWord) {
    NyxSynthesiser::Capabilities none = Reference();
    // A negative width cannot be used as a shift count, so it counts as no bits and gives an empty
    // word.
    none.FreqBits = none.AmplBits = none.PhsBits = none.LUTAmplBits = none.LUTPhaseBits = -1;
    Check(SystemWith({}, none),
          {
              {"freq", [](auto& s) { return FrequencyToWord(s, MHz(125)); }, 0},
              {"offset", [](auto& s) { return FrequencyOffsetToWord(s, MHz(10), 1); }, 0},
              {"ampl", [](auto& s) { return AmplitudeToWord(s, 100); }, 0},
              {"lut ampl", [](auto& s) { return AmplitudeToLUTWord(s, 100); }, 0},
              {"phase", [](auto& s) { return PhaseToWord(s, 359); }, 0},
              {"lut phase", [](auto& s) { return PhaseToLUTWord(s, 359); }, 0},
          });

    NyxSynthesiser::Capabilities wide = Reference();
    // The largest 32-bit word is 2^32 - 1, and shifting a 32-bit one by 32 to get there would be
    // undefined. Half the band is 2147483647 after cutting, and its negation is 2^32 - 2147483647
    // = 0x80000001.
    wide.FreqBits = 32;
    wide.AmplBits = 40;  // more than a word holds: taken as 32
    Check(SystemWith({}, wide),
          {
              {"freq top of a 32-bit band", [](auto& s) { return FrequencyToWord(s, MHz(250)); },
               0xFFFFFFFFu},
              {"freq half of a 32-bit band", [](auto& s) { return FrequencyToWord(s, MHz(125)); },
               2147483647u},
              {"offset negated, 32 bits",
               [](auto& s) { return FrequencyOffsetToWord(s, MHz(125), 1); }, 0x80000001u},
              {"ampl beyond 32 bits", [](auto& s) { return AmplitudeToWord(s, 100); }, 0xFFFFFFFFu},
          });
}

TEST(Conversions, ZeroSpans) {
    NyxSynthesiser::Capabilities flat = Reference();
    // Equal limits leave a band of zero width, and a zero SysClock does the same to the DDS scale.
    // Both would be divisors, and 0 / 0 would give NaN.
    flat.LowerFreq = MHz(100);
    flat.UpperFreq = MHz(100);
    flat.SysClock = MHz(0);
    Check(SystemWith({}, flat),
          {
              {"freq", [](auto& s) { return FrequencyToWord(s, MHz(100)); }, 0},
              {"offset", [](auto& s) { return FrequencyOffsetToWord(s, MHz(0), 0); }, 0},
              {"dds", [](auto& s) { return FrequencyToDDSWord(s, MHz(100)); }, 0},
          });
}

// The divider is the clock over the requested rate, after limiting the rate to the lower of the
// two MaxImageRate values, here 250 kHz. The normal clock works out as 1 MHz and the fast one as
// 100 MHz: 1 kHz gives 1000 or 100000, and 1 MHz is limited and gives 4. The fast clock needs both
// the FastTransfer capability and the request.
TEST(Conversions, ClockDivider) {
    NyxController::Capabilities ctrl;
    ctrl.MaxImageRate = MHz(1);
    NyxSynthesiser::Capabilities synth = Reference();
    synth.MaxImageRate = kHz(250);
    // Copied after MaxImageRate is set, so the two controllers differ in FastTransfer alone.
    NyxController::Capabilities fastCtrl = ctrl;
    fastCtrl.FastTransfer = true;
    const NyxSystem slow = SystemWith(ctrl, synth);
    const NyxSystem fast = SystemWith(fastCtrl, synth);

    struct DividerCase {
        const char* what;
        // A reference, so the systems above must outlive the table.
        const NyxSystem& system;
        double hz;
        bool fast;
        std::uint32_t expected;
    };
    const DividerCase cases[] = {
        {"1 kHz", slow, 1000, false, 1000},
        {"1 kHz, fast asked of a slow controller", slow, 1000, true, 1000},
        {"1 kHz, fast", fast, 1000, true, 100000},
        {"1 MHz limited to 250 kHz", slow, 1e6, false, 4},
        {"300 kHz, FastTransfer but not asked", fast, 300e3, false, 4},
        {"infinite rate is the maximum", slow, kInf, false, 4},
        {"zero rate", slow, 0, false, 0},
        {"negative rate", slow, -5, false, 0},
        {"NaN rate", fast, kNaN, true, 0},
        {"divider beyond 32 bits is held", fast, 1e-3, true, 0xFFFFFFFFu},
    };
    for (const DividerCase& c : cases)
        EXPECT_EQ(FrequencyToClockDivider(c.system, Frequency(c.hz), c.fast), c.expected) << c.what;

    // A board claiming no image rate at all.
    ctrl.MaxImageRate = Frequency(0);
    // A zero limit would bring the rate down to 0 and make it the divisor; the answer is 0, as for
    // a requested rate of zero.
    EXPECT_EQ(FrequencyToClockDivider(SystemWith(ctrl, synth), kHz(1), false), 0u);
}

TEST(Conversions, NormalisePhase) {
    // The result can be 360 itself: adding 360 to -1e-15 rounds to exactly 360, because
    // neighbouring doubles there are about 5.7e-14 apart. Code that uses the result must not rely
    // on it being below 360.
    const std::pair<double, double> cases[] = {
        {0, 0}, {90, 90}, {-90, 270}, {360, 0}, {720.5, 0.5}, {-720, 0}, {-1e-15, 360},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalisePhase(c.first), c.second) << c.first;
    // NaN and infinity come out as NaN here, so turning them into 0 is left to the word
    // conversions.
    EXPECT_TRUE(std::isnan(NormalisePhase(kNaN)));
    EXPECT_TRUE(std::isnan(NormalisePhase(kInf)));
}

}  // namespace
