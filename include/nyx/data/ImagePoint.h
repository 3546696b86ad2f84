// One point of an image: what the four RF channels and the sync outputs do at one step.
#pragma once

#include <array>
#include <cstdint>

#include "nyx/Export.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

/// Frequency, amplitude and phase of RF channels 1 to 4 at one step of an image, with the two
/// analogue sync levels (nominally 0 to 1) and the 32-bit digital sync value.
class NYX_API ImagePoint {
  public:
    /// Every channel at 0 MHz, 0 %, 0 degrees; syncs 0.
    ImagePoint();
    /// Every channel at the given values, syncs 0.
    explicit ImagePoint(FAP all);
    /// One value per channel, syncs 0.
    ImagePoint(FAP ch1, FAP ch2, FAP ch3, FAP ch4);
    /// Both analogue syncs a (stored as given, not limited), digital sync d.
    ImagePoint(FAP all, float a, std::uint32_t d);
    /// One value per channel, analogue syncs a1 and a2 (stored as given), digital sync d.
    ImagePoint(FAP ch1, FAP ch2, FAP ch3, FAP ch4, float a1, float a2, std::uint32_t d);

    /// The channel's values; all channels selects channel 1.
    FAP& GetFAP(RFChannel channel);
    const FAP& GetFAP(RFChannel channel) const;
    /// All channels sets every channel.
    void SetFAP(RFChannel channel, const FAP& fap);
    /// Sets every channel.
    void SetAllFAP(const FAP& fap);

    /// Analogue sync (index AND 1): 0 is the first output, 1 the second.
    float& GetSyncAnlg(int index);
    const float& GetSyncAnlg(int index) const;
    /// Limits the level to 0..1 (a NaN passes unchanged).
    void SetSyncAnlg(unsigned index, const float& value);
    /// The 32-bit digital sync value.
    std::uint32_t& GetSyncDig();
    const std::uint32_t& GetSyncDig() const;
    /// Sets the digital sync value.
    void SetSyncDig(const std::uint32_t& value);

    /// Equal when the four channels' values are exactly equal; the sync values take no part.
    bool operator==(const ImagePoint& other) const;
    /// Not `==`.
    bool operator!=(const ImagePoint& other) const { return !(*this == other); }

  private:
    std::array<FAP, 4> fap_;
    std::array<float, 2> syncAnlg_;
    std::uint32_t syncDig_;
};

}  // namespace Nyx
