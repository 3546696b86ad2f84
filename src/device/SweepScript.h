// The DDS register writes of one channel's linear sweep (enhanced tone).
#pragma once

#include "nyx/device/DDSScript.h"
#include "nyx/types/EnhancedTone.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

class NyxSystem;

/// Appends one RF channel's sweep block to the script: CSR, CFR, CFTW0, CPOW0, ACR and, for a
/// sweeping mode (1 to 4), LSRR, RDW, FDW and CW1. False, appending nothing, for a mode outside
/// 0 to 4 or for all channels at once.
bool BuildSweepScript(const NyxSystem& system, DDSScript& script, const EnhancedTone& tone,
                      const RFChannel& channel);

}  // namespace Nyx
