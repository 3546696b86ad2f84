#pragma once
// The synthesiser's three EEPROMs (function codes 2, 9 and 13) and the file system kept in
// target 0: the file table at 512-1023 and the files from 1024 to 0x1FFFF, plus function code
// 14, which runs a file. Every unit gets them at construction: target 0 then holds a valid,
// empty file table that begins with the synthesiser's magic number.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "unitsim/Codec.h"
#include "unitsim/DdsScript.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace Eeprom {
constexpr int Targets = 3;
constexpr int FunctionCodes[Targets] = {2, 9, 13};
// Bytes of each target. Target 0 is larger than the file area it holds, so that transfers
// across its end can be watched. Storage is sparse: unwritten bytes read as zero.
constexpr uint32_t Sizes[Targets] = {0x40000, 0x10000, 0x10000};
constexpr uint32_t PageSize = 1024;
constexpr std::size_t MaxChunk = 64;
constexpr uint32_t TableAddress = 512;
constexpr uint32_t FirstFileAddress = 1024;
constexpr int ExecuteFc = 14;
}  // namespace Eeprom

// One file-table entry as the unit stores it.
struct FileEntry {
    uint8_t type = 0;  // 1 compensation, 2 tone buffer, 3 DDS script, 15 user file, 0 empty
    uint32_t address = 0;
    uint32_t length = 0;  // magic number included
    bool isDefault = false;
    std::string name;  // stored NUL-padded or cut to 8 bytes
};

// Installs the EEPROM and execute handlers and writes an empty file table. Called by Unit's
// constructor; a test may call it again to start over (the EEPROM contents stay).
void InstallEeprom(Unit& unit);

// The bytes of a file table: magic (low byte first), count, version, FF FF FF FF, 15 bytes per
// entry. `count` defaults to the number of entries; a test may claim another.
Bytes FileTableBytes(uint16_t magic, const std::vector<FileEntry>& entries, uint8_t version = 1,
                     std::optional<uint8_t> count = std::nullopt);
// Writes a table beginning with the unit's current synthesiser magic number at 512 of target 0.
void WriteFileTable(Unit& unit, const std::vector<FileEntry>& entries);
// The entries of the table stored at 512 (as many as its count byte says, at most 33).
std::vector<FileEntry> ReadFileTable(const Unit& unit);
// Stores a file: the unit's magic number, then the body, at the address of target 0.
void WriteFile(Unit& unit, uint32_t address, const Bytes& body);

// The writes of the first DDS script stored under the name (cut or NUL-padded to 8 bytes);
// nothing when there is none or it does not decode.
std::optional<std::vector<DdsWrite>> StoredScript(const Unit& unit, const std::string& name);
// The scripts function code 14 ran, oldest first.
std::vector<ScriptRun> ScriptRuns(const Unit& unit);

Bytes EepromRead(const Unit& unit, int target, uint32_t address, std::size_t n);
void EepromWrite(Unit& unit, int target, uint32_t address, const Bytes& bytes);
// The EEPROM address a request names: CONTEXT carries bits 16-23, ADDR bits 0-15.
uint32_t EepromAddress(const Request& r);
// Aims a fault at the chunk of a target that starts at the address. Faults match ADDR only, so
// the fault also hits a chunk at the same address in another 64 KiB bank.
Fault AtEepromChunk(Fault f, int target, uint32_t address);

}  // namespace Nyx::Sim
