// Wave shaping of the synthesiser's RF channels.
#pragma once

#include <cstdint>

#include "nyx/Export.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

class NyxSystem;

/// Switches the synthesiser's wave shaping on or off for one RF channel or for all channels.
/// Each channel has a block of four 16-bit settings (function code 33): two setting words, a
/// control word whose bit 1 enables shaping, and the DDS clock in MHz. Writes are handed to the
/// connection without waiting for replies; the first one refused stops the operation.
class NYX_API WaveShaping {
  public:
    /// The system must outlive the object.
    WaveShaping(NyxSystem& system, const RFChannel& channel);
    ~WaveShaping();
    /// Not copyable.
    WaveShaping(const WaveShaping&) = delete;
    WaveShaping& operator=(const WaveShaping&) = delete;

    /// Writes word0 and word1 (note the order of the arguments), the control word with bit 1
    /// set, and the clock.
    bool Enable(std::uint16_t word1, std::uint16_t word0, std::uint16_t control);
    /// Writes word0, the control word with bit 1 cleared, and the clock.
    /// Both write to each channel covered in turn (all channels: those the synthesiser has, up
    /// to 4). False without a valid synthesiser or a connection, or at the first write the
    /// connection does not take.
    bool Disable(std::uint16_t word0, std::uint16_t control);

  private:
    struct NYX_LOCAL Impl;
    Impl* p_;
};

}  // namespace Nyx
