// How an EEPROM transfer is cut into requests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace Nyx {

/// Bytes per EEPROM page, the same on every target.
constexpr uint32_t kEepromPageSize = 1024;
/// Payload limit of one request.
constexpr uint32_t kEepromChunkSize = 64;
/// Addresses are 24 bits wide: CONTEXT carries bits 16-23, ADDR bits 0-15.
constexpr uint64_t kEepromSpan = 0x1000000;

struct EepromChunk {
    uint32_t offset;   // into the transfer
    uint32_t address;  // EEPROM address of the chunk's first byte
    uint32_t length;
    // The chunk was cut at (or ends exactly at) a page boundary; a write of it waits first.
    bool endsPage;
};

/// Chunks of at most 64 bytes that never cross a page; empty for length 0. Nothing when the
/// range does not fit the 24-bit address space, where the address bits would wrap.
inline std::optional<std::vector<EepromChunk>> PlanEepromChunks(uint32_t address, uint32_t length) {
    if (static_cast<uint64_t>(address) + length > kEepromSpan) return std::nullopt;
    std::vector<EepromChunk> plan;
    plan.reserve(length / kEepromChunkSize + length / kEepromPageSize + 2);
    uint32_t offset = 0;
    while (offset < length) {
        const uint32_t at = address + offset;
        uint32_t chunk = length - offset < kEepromChunkSize ? length - offset : kEepromChunkSize;
        bool endsPage = false;
        if (at / kEepromPageSize != (at + chunk) / kEepromPageSize) {
            chunk = kEepromPageSize - at % kEepromPageSize;
            endsPage = true;
        }
        plan.push_back({offset, at, chunk, endsPage});
        offset += chunk;
    }
    return plan;
}

}  // namespace Nyx
