// Physical values to the integer words a unit takes, scaled by the unit's capabilities.
#pragma once

#include <cstdint>

#include "nyx/Export.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

class NyxSystem;

// Every conversion reads the word widths, band and clocks of the system's controller and
// synthesiser descriptions. Out-of-range values are clamped to the band (frequency), half the
// band (offset) or wrapped (phase); a width of 0 or less gives the word 0, a width above 32 is
// taken as 32. NaN and infinite inputs, and a band or clock of zero width, give 0.

/// Divider of the controller's clock for an image or sequence rate: a 100 MHz clock when the
/// controller has FastTransfer and fast is asked for, a 1 MHz clock otherwise. The rate is
/// limited to both boards' MaxImageRate; a rate that is not positive gives 0, and a divider
/// beyond 32 bits is held at 0xFFFFFFFF.
NYX_API std::uint32_t FrequencyToClockDivider(const NyxSystem& system, Frequency rate, bool fast);

/// Frequency word, FreqBits wide, over the synthesiser's LowerFreq..UpperFreq.
NYX_API std::uint32_t FrequencyToWord(const NyxSystem& system, MHz frequency);
/// Offset word, FreqBits wide: the magnitude of the offset, limited to half the band, as a
/// FreqBits-bit two's complement negative when negate is nonzero.
NYX_API int FrequencyOffsetToWord(const NyxSystem& system, MHz offset, int negate);
/// 32-bit DDS tuning word; the frequency is limited to 0..SysClock / 2.
NYX_API std::uint32_t FrequencyToDDSWord(const NyxSystem& system, MHz frequency);

/// Amplitude word, AmplBits wide.
NYX_API std::uint32_t AmplitudeToWord(const NyxSystem& system, Percent amplitude);
/// Compensation-table amplitude word, LUTAmplBits wide.
NYX_API std::uint32_t AmplitudeToLUTWord(const NyxSystem& system, Percent amplitude);
/// 10-bit DDS amplitude word.
NYX_API std::uint32_t AmplitudeToDDSWord(const NyxSystem& system, Percent amplitude);
/// The 10-bit DDS amplitude word in bits 22 to 31.
NYX_API std::uint32_t AmplitudeToDDSSweepWord(const NyxSystem& system, Percent amplitude);

/// Phase word, PhsBits wide.
NYX_API std::uint32_t PhaseToWord(const NyxSystem& system, Degrees phase);
/// Compensation-table phase word, LUTPhaseBits wide.
NYX_API std::uint32_t PhaseToLUTWord(const NyxSystem& system, Degrees phase);
/// 14-bit DDS phase word.
NYX_API std::uint32_t PhaseToDDSWord(const NyxSystem& system, Degrees phase);
/// The 14-bit DDS phase word in bits 18 to 31.
NYX_API std::uint32_t PhaseToDDSSweepWord(const NyxSystem& system, Degrees phase);

/// The angle wrapped into [0, 360] (exactly 360 only when a tiny negative remainder rounds up).
/// NaN and infinities give NaN.
NYX_API double NormalisePhase(double degrees);

}  // namespace Nyx
