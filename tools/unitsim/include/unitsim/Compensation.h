#pragma once
// The synthesiser's compensation memory (function code 6) and its tone table.
//
// Compensation memory: byte-addressed, 8 bytes a cell. A global table puts cell i at i * 8; a
// per-channel table puts cell i of channel c at i * 32 + (c - 1) * 8, so that the four
// channels' cells of one index lie side by side. A write carries at most 64 bytes and never
// runs past the 16-bit address space; anything else is refused. Register 69 keeps the mode the
// host wrote (bits 0-3: the channels compensated on their own) and reads back with bit 0x100
// set when the model's firmware can compensate each channel on its own.
//
// Tone table: a write of register 32 stages one entry (32 bytes, registers 32-47), a write of
// register 25 copies the staged entry into the table at the index written.

#include <cstdint>

#include "unitsim/Codec.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace Compensation {
constexpr int Fc = 6;
constexpr uint16_t ModeRegister = 69;
constexpr uint16_t ChannelSupport = 0x100;
constexpr std::size_t CellBytes = 8;
constexpr std::size_t MaxWrite = 64;
constexpr uint32_t MemoryBytes = 0x10000;
}  // namespace Compensation

namespace Tones {
constexpr uint16_t StagingRegister = 32;
constexpr uint16_t CommitRegister = 25;
constexpr std::size_t EntryBytes = 32;
// Storage key of the committed table (byte-addressed, entry i at i * 32).
constexpr int TableKey = 0x20000;
}  // namespace Tones

// Whether the configured synthesiser model and firmware compensate channels on their own (the
// catalogue's firmware-revision rule).
bool ChannelCompensation(const UnitConfig& config);

// Installs the compensation memory, the register-69 read-back and the tone table. Called by
// Unit's constructor.
void InstallCompensation(Unit& unit);

Bytes CompensationMemory(const Unit& unit, uint32_t address, std::size_t n);
void WriteCompensationMemory(Unit& unit, uint32_t address, const Bytes& bytes);
// The 8 bytes of cell `index` of the global table (channel 0) or of channel 1-4.
Bytes CompensationCell(const Unit& unit, int channel, uint32_t index);
// Register 69 as the host left it (without the support bit).
uint16_t CompensationMode(const Unit& unit);

// The 32 bytes committed at the index (zeros where nothing was committed).
Bytes ToneEntry(const Unit& unit, uint32_t index);

}  // namespace Nyx::Sim
