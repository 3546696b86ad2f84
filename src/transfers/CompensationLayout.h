// Where a compensation table lies in the synthesiser's compensation memory (function code 6).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Nyx {

class NyxSystem;
class CompensationTable;

/// The memory holds 8-byte cells. A global table puts cell i at i * 8 and goes out eight cells
/// (64 bytes) a request; a table for channel c puts cell i at i * 32 + (c - 1) * 8, beside the
/// other channels' cells of that index, and goes out one cell a request.
struct CompensationLayout {
    static constexpr std::size_t kCellBytes = 8;
    /// Request addresses are 16-bit: nothing may lie at or above this.
    static constexpr uint32_t kAddressSpace = 0x10000;

    int channel = 0;  ///< 0 for all channels, else 1-4
    std::size_t cells = 0;

    std::size_t CellsPerRequest() const { return channel == 0 ? 8 : 1; }
    std::size_t Requests() const { return (cells + CellsPerRequest() - 1) / CellsPerRequest(); }
    /// First cell of request r.
    std::size_t FirstCell(std::size_t r) const { return r * CellsPerRequest(); }
    uint32_t Address(std::size_t cell) const {
        return channel == 0 ? static_cast<uint32_t>(cell * kCellBytes)
                            : static_cast<uint32_t>(cell * 32 + (channel - 1) * kCellBytes);
    }
    /// Every cell's bytes below the 16-bit address limit. A deeper table would wrap onto its own
    /// first cells, and a read-back would wrap the same way and match.
    bool Fits() const { return cells == 0 || Address(cells - 1) + kCellBytes <= kAddressSpace; }
    /// The device encoding of request r's cells (fewer than eight at the end of a table).
    std::vector<uint8_t> RequestBytes(const NyxSystem& system, const CompensationTable& table,
                                      std::size_t r) const;
};

}  // namespace Nyx
