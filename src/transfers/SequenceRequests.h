// Bytes of the sequence playback requests that are worked out from the caller's settings.
#pragma once

#include <cstdint>
#include <vector>

namespace Nyx::SequencePlay {

/// Synthesiser register 72 takes this before the controller plays.
constexpr uint32_t kPlaybackSetup = 0x80000FFF;

/// The start request's three bytes: play (clock source bit 2, trigger mode bits 0-1), polarity
/// (A bit 0, B bit 1) and the start form (2 for start mode 1, 4 for 2, else 1).
inline std::vector<uint8_t> StartPayload(int clockSource, int triggerMode, int polarityA,
                                         int polarityB, int startMode) {
    uint8_t play = clockSource == 1 ? 4 : 0;
    if (triggerMode >= 0 && triggerMode <= 3) play |= static_cast<uint8_t>(triggerMode);
    const uint8_t pol = static_cast<uint8_t>((polarityA == 1 ? 1 : 0) | (polarityB == 1 ? 2 : 0));
    const uint8_t form = startMode == 1 ? 2 : startMode == 2 ? 4 : 1;
    return {play, pol, form};
}

}  // namespace Nyx::SequencePlay
