// Byte layout of look-up-table files: a 64-byte header and 28-byte entries, little endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "nyx/data/CompensationPoint.h"
#include "nyx/data/LUTFileHeader.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

class CompensationTable;

namespace detail {

constexpr std::size_t kLUTHeaderSize = 64;
constexpr std::size_t kLUTEntrySize = 28;
constexpr std::uint16_t kLUTVersion = 3;
constexpr const char kLUTMagic[] = "Nyx_LUT";

/// The 64 header bytes: magic with its NUL, version, entries, lower, upper, entry size, tables,
/// then zeros.
std::array<std::uint8_t, kLUTHeaderSize> EncodeLUTHeader(const LUTFileHeader& header);

/// Decodes the 64 header bytes and checks them against the file size (see ReadLUTHeader).
bool DecodeLUTHeader(const std::uint8_t* bytes, std::uint64_t file_size, LUTFileHeader& header);

/// One entry: amplitude, phase, digital and analogue values as stored in the cell.
void EncodeLUTEntry(const CompensationPoint& point, std::uint8_t* out);

struct LUTEntry {
    double amplitude = 0.0;
    double phase = 0.0;
    std::uint32_t sync_dig = 0;
    double sync_anlg = 0.0;
};
LUTEntry DecodeLUTEntry(const std::uint8_t* bytes);

/// Fills the table from the file's table for the channel by zero-order hold; see the
/// CompensationTable file constructors.
void ReadLUTCells(CompensationTable& table, const std::string& file, const RFChannel& channel);

}  // namespace detail
}  // namespace Nyx
