// The header of a look-up-table file, which carries compensation tables between programs.
#pragma once

#include <cstdint>
#include <string>

#include "nyx/Export.h"

namespace Nyx {

/// A look-up-table file's 64-byte header in memory.
///
/// The file is the header followed by `tables` tables of `entries` entries of `entry_size` bytes;
/// entry j of a table lies at LUTIndexToFrequency(upper, lower, j, entries). In a file of several
/// tables, table t belongs to RF channel t + 1.
struct NYX_API LUTFileHeader {
    /// Every field empty or zero.
    LUTFileHeader() = default;
    /// The given magic text, every other field zero.
    explicit LUTFileHeader(const std::string& magic_text) : magic(magic_text) {}

    /// The file's magic text, "Nyx_LUT" in a valid file.
    std::string magic;
    /// The file layout's version.
    std::uint16_t version = 0;
    std::uint16_t entries = 0;  ///< per table
    double lower = 0.0;         ///< MHz
    double upper = 0.0;         ///< MHz
    /// Bytes of one entry.
    std::uint16_t entry_size = 0;
    /// The number of tables in the file.
    std::uint16_t tables = 0;
};

/// Reads the header of the file and checks it against the file: the magic "Nyx_LUT", a version of
/// 2 or more (version 2 files hold one table), at least one table, at least two entries, entries
/// that hold the 28 bytes of a cell, and a file size of exactly 64 + tables x entries x entry
/// size. False when the file cannot be read or any of these fails; the header is filled as far
/// as it was read.
NYX_API bool ReadLUTHeader(LUTFileHeader& header, const std::string& file);

}  // namespace Nyx
