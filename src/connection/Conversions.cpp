/*
 * Turns rates, frequencies, amplitudes and phases into the integer words the hardware takes. Most
 * conversions read limits and word widths from the system's capabilities, take the value as a
 * fraction of its range, scale that by the word's full scale, then truncate and mask. The DDS
 * amplitude and phase words have fixed widths and ignore the system.
 */
#include "nyx/types/Conversions.h"

#include <algorithm>
#include <cmath>

#include "nyx/connection/NyxSystem.h"

namespace Nyx {

namespace {

// Words are at most 32 bits wide, whatever a capability claims.
int ClampWidth(int bits) {
    return std::min(bits, 32);
}

// Full scale of a word of the given width: 2^b - 1, and 0 for no width.
double FullScale(int bits) {
    bits = ClampWidth(bits);
    // For 8 bits, 256 - 0.5 floors to 255.
    return bits <= 0 ? 0.0 : std::floor(std::pow(2.0, bits) - 0.5);
}

std::uint32_t Mask(int bits) {
    bits = ClampWidth(bits);
    if (bits <= 0) return 0;
    // Shifting a 32-bit value by 32 is undefined, so full width is answered apart.
    if (bits >= 32) return 0xFFFFFFFFu;
    return (1u << bits) - 1u;
}

// Toward zero, keeping the low 32 bits (two's complement for negative values). NaN and
// infinities, which have no integer value, give 0.
std::uint32_t Truncate(double w) {
    if (!std::isfinite(w)) return 0;
    constexpr double kLimit = 9.0e18;  // inside the range of int64_t
    // Casting a double outside the target's range is undefined, hence the clamp; the signed step
    // lets -1.5 become 0xFFFFFFFF.
    w = std::clamp(w, -kLimit, kLimit);
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(w));
}

double Mhz(const MHz& f) {
    return static_cast<double>(f);
}

std::uint32_t AmplitudeWord(double percent, int bits) {
    return Truncate(percent / 100.0 * FullScale(bits)) & Mask(bits);
}

// Wraps first, so -90 degrees at 12 bits is 270: 0.75 * 4095 = 3071.25, giving 3071.
std::uint32_t PhaseWord(double degrees, int bits) {
    return Truncate(NormalisePhase(degrees) / 360.0 * FullScale(bits)) & Mask(bits);
}

}  // namespace

// The slowest of the three rates counts. A rate of 1000 gives 100000 with fast transfer, which
// needs both the request and the controller's support, and 1000 without.
std::uint32_t FrequencyToClockDivider(const NyxSystem& system, Frequency rate, bool fast) {
    const NyxController::Capabilities ctrl = system.GetController().GetCapabilities();
    const NyxSynthesiser::Capabilities synth = system.GetSynthesiser().GetCapabilities();
    const double r = std::min(
        static_cast<double>(rate),
        std::min(static_cast<double>(ctrl.MaxImageRate), static_cast<double>(synth.MaxImageRate)));
    // Written as a negation so that NaN also ends here.
    if (!(r > 0.0)) return 0;
    double d = 100000000.0 / r;
    if (!(ctrl.FastTransfer && fast)) d = d / 100.0;
    if (!std::isfinite(d)) return 0;
    // Saturates, as casting a larger double would be undefined.
    if (d >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(d);
}

std::uint32_t FrequencyToWord(const NyxSystem& system, MHz frequency) {
    const NyxSynthesiser::Capabilities caps = system.GetSynthesiser().GetCapabilities();
    const double lower = Mhz(caps.LowerFreq);
    const double upper = Mhz(caps.UpperFreq);
    if (upper - lower == 0.0) return 0;
    double f = Mhz(frequency);
    f = std::max(f, lower);
    f = std::min(f, upper);
    const double w = (f - lower) / (upper - lower) * FullScale(caps.FreqBits);
    return Truncate(w) & Mask(caps.FreqBits);
}

// The offset is a share of the span, at most half of it. With a span of 200 and 16 bits, 50 gives
// 16383; negated, the mask leaves the two's complement 49153, not sign-extended.
int FrequencyOffsetToWord(const NyxSystem& system, MHz offset, int negate) {
    const NyxSynthesiser::Capabilities caps = system.GetSynthesiser().GetCapabilities();
    const double range = Mhz(caps.UpperFreq) - Mhz(caps.LowerFreq);
    if (range == 0.0) return 0;
    double f = Mhz(offset);
    f = std::max(f, 0.0);
    f = std::min(f, 0.5 * range);
    double w = f / range * FullScale(caps.FreqBits);
    if (negate != 0) w = w * -1.0;
    return static_cast<int>(Truncate(w) & Mask(caps.FreqBits));
}

std::uint32_t FrequencyToDDSWord(const NyxSystem& system, MHz frequency) {
    const double sysClock = Mhz(system.GetSynthesiser().GetCapabilities().SysClock);
    if (sysClock == 0.0) return 0;
    double f = Mhz(frequency);
    // Half the clock is the ceiling, which gives the word 0x7FFFFFFF.
    f = std::min(f, sysClock / 2.0);
    // A negative frequency has no tuning word; its two's complement would be a high frequency.
    f = std::max(f, 0.0);
    return Truncate(f / sysClock * FullScale(32));
}

std::uint32_t AmplitudeToWord(const NyxSystem& system, Percent amplitude) {
    return AmplitudeWord(amplitude, system.GetSynthesiser().GetCapabilities().AmplBits);
}

std::uint32_t AmplitudeToLUTWord(const NyxSystem& system, Percent amplitude) {
    return AmplitudeWord(amplitude, system.GetSynthesiser().GetCapabilities().LUTAmplBits);
}

std::uint32_t AmplitudeToDDSWord(const NyxSystem&, Percent amplitude) {
    return Truncate(static_cast<double>(amplitude) / 100.0 * 1023.0) & 0x3FFu;
}

std::uint32_t AmplitudeToDDSSweepWord(const NyxSystem& system, Percent amplitude) {
    // Moves the 10-bit word to the top of 32 bits: 100 % gives 0xFFC00000.
    return AmplitudeToDDSWord(system, amplitude) << 22;
}

std::uint32_t PhaseToWord(const NyxSystem& system, Degrees phase) {
    return PhaseWord(phase, system.GetSynthesiser().GetCapabilities().PhsBits);
}

std::uint32_t PhaseToLUTWord(const NyxSystem& system, Degrees phase) {
    return PhaseWord(phase, system.GetSynthesiser().GetCapabilities().LUTPhaseBits);
}

std::uint32_t PhaseToDDSWord(const NyxSystem&, Degrees phase) {
    return Truncate(NormalisePhase(phase) / 360.0 * 16383.0) & 0x3FFFu;
}

std::uint32_t PhaseToDDSSweepWord(const NyxSystem& system, Degrees phase) {
    // Likewise for 14 bits: 180 degrees gives 8191, shifted to 0x7FFC0000.
    return PhaseToDDSWord(system, phase) << 18;
}

double NormalisePhase(double degrees) {
    // fmod keeps the sign of its input, so -450 leaves -90 and then becomes 270. Infinity turns
    // into NaN, which Truncate maps to 0.
    double r = std::fmod(degrees, 360.0);
    if (r < 0.0) r += 360.0;
    return r;
}

}  // namespace Nyx
