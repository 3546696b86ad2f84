// The start-up block of the synthesiser: sixteen words it reads when it powers up.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "nyx/device/SystemFunc.h"

namespace Nyx {

class NyxSystem;

constexpr std::size_t kStartupWords = 16;

/// The block's words, the magic number first; phases become the system's phase words.
std::array<uint16_t, kStartupWords> StartupBlockWords(const NyxSystem& system, uint16_t magic,
                                                      const SystemFunc::StartupConfiguration& c);

/// The words in the unit's byte order.
std::vector<uint8_t> StartupBlockBytes(const std::array<uint16_t, kStartupWords>& words);

/// A frequency as the unit's 20 kHz steps: whole kHz / 20, clamped to `max` (NaN and negative
/// frequencies give 0).
uint16_t TwentyKhzSteps(double khz, uint16_t max);

}  // namespace Nyx
