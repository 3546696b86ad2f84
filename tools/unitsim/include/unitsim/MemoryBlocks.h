#pragma once
// Function code 18, the controller's image blocks, in its two layouts over the one memory:
//
// - FastTransfer controllers: the serial links' memory path in 64-byte blocks. A request names
//   a block, never an address: ADDR carries the block number's low 16 bits and CONTEXT the bits
//   above, and the controller places the blocks itself from the base of its block window (the
//   image just added to the table, the entry just read, the sequence buffer just created).
// - Controllers without FastTransfer: the record store, whose address unit is one 5-byte record
//   counted from the start of memory, at most 60 bytes (12 records) per request.
//
// The unit answers function code 18 in the layout its controller model calls for.

#include <cstddef>
#include <cstdint>

#include "unitsim/Codec.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace Blocks {
constexpr int Fc = 18;
constexpr std::size_t Size = 64;
}  // namespace Blocks

namespace Records {
constexpr std::size_t Size = 5;
constexpr std::size_t MaxPerRequest = 60;
}  // namespace Records

// The block a request names.
inline uint32_t BlockNumber(const Request& r) {
    return (static_cast<uint32_t>(r.context) << 16) | r.addr;
}

// The function code 18 handler: blocks or records by the controller model's FastTransfer flag.
Answer ImageBlockHandler(UnitState& s, const Request& r);
// Makes the unit use the 64-byte block layout whatever its model.
void InstallMemoryBlocks(Unit& unit);

// The stored bytes from the start of a block of the current block window on (unwritten bytes
// read as zero).
Bytes ReadBlocks(const Unit& unit, uint32_t firstBlock, std::size_t bytes);
// Fills the memory from the start of a block of the current window on, for uploads.
void WriteBlocks(Unit& unit, uint32_t firstBlock, const Bytes& bytes);
// The record store: bytes from record `first` on.
Bytes ReadRecords(const Unit& unit, uint32_t first, std::size_t bytes);

}  // namespace Nyx::Sim
