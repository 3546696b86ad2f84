// The five-field header that every report, request or reply, carries.
#pragma once

#include <cstdint>

#include "nyx/Export.h"

namespace Nyx {

/// Header of a report. In a request `ID` is 1 (synthesiser) or 4 (controller); in a parsed reply it
/// is the frame's start byte. `LEN` is the payload length: bytes sent for a write, bytes wanted for
/// a read, bytes received for a reply.
struct NYX_API ReportHeader {
    uint8_t ID = 0xFF;
    uint8_t HDR = 0;
    uint8_t CONTEXT = 0;
    uint16_t LEN = 0;
    uint16_t ADDR = 0;
};

}  // namespace Nyx
