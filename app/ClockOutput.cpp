#include "ClockOutput.h"

#include "nyx/connection/NyxSystem.h"
#include "nyx/types/Conversions.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx::App {

std::vector<RegisterValue> ClockOutputWrites(const NyxSystem& system, const ClockAnswers& a) {
    // An invalid controller reads as the default capabilities, which have no FastTransfer.
    const bool fastTransfer = system.GetController().GetCapabilities().FastTransfer;
    const bool fastClock = a.kHz >= 5.0 && fastTransfer;
    const uint32_t divider = FrequencyToClockDivider(system, Nyx::kHz(a.kHz), fastClock);

    uint16_t control = 0;
    if (a.mode > 0) control |= 0x1;
    if (a.mode == 1) control |= 0x2;
    if (a.trigger > 0) control |= 0x4;

    // Duty and phase are fractions of the full 32-bit divider; the controller takes the low 16
    // bits of each result. Unsigned arithmetic throughout: the product wraps at 32 bits.
    const uint32_t duty = divider * static_cast<uint32_t>(a.dutyPercent) / 100u;
    const uint32_t phase = divider * static_cast<uint32_t>(a.phaseDegrees) / 360u;

    std::vector<RegisterValue> writes;
    writes.push_back({kClockControl, control});
    if (fastTransfer) writes.push_back({kClockSpeed, static_cast<uint16_t>(fastClock ? 8 : 0)});
    writes.push_back({kClockDivider, static_cast<uint16_t>(divider)});
    writes.push_back({kClockDuty, static_cast<uint16_t>(duty)});
    writes.push_back({kClockPhase, static_cast<uint16_t>(phase)});
    return writes;
}

}  // namespace Nyx::App
