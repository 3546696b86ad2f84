// Building requests from a function code and the fields a unit reads from the header.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "nyx/messages/FunctionCodes.h"
#include "nyx/messages/HostReport.h"
#include "nyx/types/ByteHelpers.h"

namespace Nyx {

/// A request with every header field given. The frame kind (controller or synthesiser) and the
/// default CONTEXT follow from the function code; `context` replaces that CONTEXT for the codes
/// that carry an operation or high address bits in it. A read's LEN is the byte count wanted and
/// it carries no payload; a write's LEN is its payload's length, whatever `length` says.
HostReport MakeRequest(uint8_t functionCode, uint8_t access, uint16_t address,
                       std::optional<uint8_t> context, uint16_t length,
                       const std::vector<uint8_t>& payload = {});

/// A read of `length` bytes at the address (register, block or entry index).
HostReport ReadRequest(uint8_t functionCode, uint16_t address, uint16_t length,
                       std::optional<uint8_t> context = std::nullopt);

/// A write of the bytes (none is a valid write: operations that carry no data) at the address.
HostReport WriteRequest(uint8_t functionCode, uint16_t address,
                        const std::vector<uint8_t>& payload = {},
                        std::optional<uint8_t> context = std::nullopt);

/// A write of one scalar, in the unit's byte order.
template <typename T>
HostReport WriteValueRequest(uint8_t functionCode, uint16_t address, const T& value,
                             std::optional<uint8_t> context = std::nullopt) {
    return WriteRequest(functionCode, address, ToBytes<T>(value), context);
}

}  // namespace Nyx
