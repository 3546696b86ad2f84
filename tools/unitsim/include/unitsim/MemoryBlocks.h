#pragma once
// Function code 18 as the serial links' memory path: the controller's memory in 64-byte blocks.
// A request names a block, never an address: ADDR carries the block number's low 16 bits and
// CONTEXT the bits above, and the controller places the blocks itself. A write stores its
// payload at the block, a read answers the LEN bytes it asks for (at most a block).
//
// Not installed by Unit's constructor: function code 18 also carries the record path of
// controllers without FastTransfer, whose ADDR counts points. A test of the serial memory
// transfers installs this handler.

#include <cstddef>
#include <cstdint>

#include "unitsim/Codec.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace Blocks {
constexpr int Fc = 18;
constexpr std::size_t Size = 64;
// Storage key in the unit's state; apart from fc 18's own space, which the record path uses.
constexpr int SpaceKey = 0x1800;
}  // namespace Blocks

// The block a request names.
inline uint32_t BlockNumber(const Request& r) {
    return (static_cast<uint32_t>(r.context) << 16) | r.addr;
}

void InstallMemoryBlocks(Unit& unit);
// The stored bytes from the start of a block on (unwritten bytes read as zero).
Bytes ReadBlocks(const Unit& unit, uint32_t firstBlock, std::size_t bytes);
// Fills the memory from the start of a block on, for uploads.
void WriteBlocks(Unit& unit, uint32_t firstBlock, const Bytes& bytes);

}  // namespace Nyx::Sim
