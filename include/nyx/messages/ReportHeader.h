// The five-field header that every report, request or reply, carries.
#pragma once

#include <cstdint>

#include "nyx/Export.h"

namespace Nyx {

/// Header of a report. In a request `ID` is 1 (synthesiser) or 4 (controller); in a parsed reply it
/// is the frame's start byte. `LEN` is the payload length: bytes sent for a write, bytes wanted for
/// a read, bytes received for a reply.
struct NYX_API ReportHeader {
    /// In a request the board addressed (1 synthesiser, 4 controller); in a reply the start
    /// byte; 0xFF until set.
    uint8_t ID = 0xFF;
    /// In a request, the function code's low four bits and the read flag 0x80; in a reply, the
    /// unit's flags (0x80 interlock, 0x40 acknowledged, 0x20 refused, 0x10 error).
    uint8_t HDR = 0;
    /// In a request, 1 for function codes with bit 0x20 set, else 0, unless the request puts a
    /// sub-command or the high bits of an address here.
    uint8_t CONTEXT = 0;
    /// Payload length in bytes.
    uint16_t LEN = 0;
    /// Register or table address the request is about.
    uint16_t ADDR = 0;
};

}  // namespace Nyx
