// Durations of the data model (seconds as a double) to the integer tick counts of the unit's
// formats.
#pragma once

#include <cmath>
#include <cstdint>

#include "nyx/types/ValueTypes.h"

namespace Nyx {

/// The duration as a count of ticks of 1 / ticksPerSecond, truncated toward zero. A delay has
/// no negative count, so negative durations and NaN give 0, and a count beyond 32 bits is held
/// at 0xFFFFFFFF: a cast of such values would be undefined. Formats that keep only 16 bits take
/// the low bits of this count, so a valid delay wraps there as the unit expects.
inline std::uint32_t DurationToTicks(const Duration& d, double ticksPerSecond) {
    const double ticks = d.count() * ticksPerSecond;
    if (!(ticks > 0.0)) return 0;
    if (ticks >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(ticks);
}

/// 100 ns ticks: sync delays of sequence entries.
constexpr double kTicks100ns = 1.0e7;
/// 100 us ticks: image delays of sequence entries and delays of image playback.
constexpr double kTicks100us = 1.0e4;

}  // namespace Nyx
