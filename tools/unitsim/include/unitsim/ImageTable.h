#pragma once
// The controller's image table (function code 21) and, for a controller without FastTransfer,
// the two registers that describe its single stored image (function code 17, registers 48 and
// 56). Every unit gets the table at construction; only a FastTransfer controller answers
// function code 21, any other refuses it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "unitsim/Codec.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace Images {
constexpr int Fc = 21;
constexpr std::size_t RecordSize = 49;
constexpr std::size_t AddPayloadSize = 44;
// More entries than any test stores; an Add beyond it is refused.
constexpr unsigned MaxEntries = 256;
// Where the first image goes in the controller's memory; every image starts on an 8-byte
// boundary after the end of the previous one.
constexpr uint32_t FirstAddress = 0x1000;
constexpr uint16_t LengthRegister = 48;
constexpr uint16_t UuidRegister = 56;

// The CONTEXT of a function code 21 request selects the operation.
namespace Context {
constexpr uint8_t Add = 0;
constexpr uint8_t Erase = 1;
constexpr uint8_t ReadEntry = 2;
constexpr uint8_t Find = 3;
constexpr uint8_t Count = 4;
constexpr uint8_t Clear = 5;
}  // namespace Context
}  // namespace Images

using Uuid = std::array<uint8_t, 16>;

// One row of the table as the controller keeps it.
struct TableEntry {
    Uuid uuid{};
    uint32_t byteLength = 0;
    uint32_t points = 0;
    uint32_t formatCode = 0;
    uint32_t address = 0;
    uint8_t flag = 0;
    std::string name;  // sent as 16 bytes, NUL-padded or cut

    // The 49-byte record of a read: UUID, byte length, points, format code, address, flag, name.
    Bytes Record() const;
};

// Whether the catalogue's controller with this magic number keeps an image table.
bool HasFastTransfer(uint16_t controllerMagic);

// An Add opens the controller's block window on the new image (download), a ReadEntry on the
// entry read (upload): the function code 18 blocks that follow go there.
//
// Installs the function code 21 handler with an empty table. Called by Unit's constructor.
void InstallImageTable(Unit& unit);
// Replaces the table the controller holds.
void SetImageTable(Unit& unit, const std::vector<TableEntry>& entries);
std::vector<TableEntry> GetImageTable(const Unit& unit);
// Under the unit's lock (handlers): the entry with this UUID.
std::optional<TableEntry> FindImage(UnitState& s, const Uuid& uuid);
// The single image of a controller without FastTransfer: its length word (points - 1, as the
// record download writes it) and its UUID.
void SetSoloImage(Unit& unit, uint16_t lengthWord, const Uuid& uuid);

}  // namespace Nyx::Sim
