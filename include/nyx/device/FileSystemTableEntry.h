// One slot of the synthesiser's file table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nyx/Export.h"

namespace Nyx {

/// One slot of the synthesiser's file-system table: a file's type, where it lies in EEPROM
/// target 0, its length (its 2-byte magic number included) and whether it is the default file
/// of its type. Type 0 marks an empty slot; types 1 (compensation table), 2 (tone buffer),
/// 3 (DDS script) and 15 (user file) are in use. The table stores the type in 4 bits, so the
/// entry keeps only the low 4 bits of the type it is given.
class NYX_API FileSystemTableEntry {
  public:
    /// An empty slot.
    FileSystemTableEntry();
    /// A file of the type (low 4 bits kept) at the address, with an empty name.
    FileSystemTableEntry(std::uint8_t type, std::uint32_t address, std::uint32_t length,
                         bool isDefault);
    /// The same with a name.
    FileSystemTableEntry(std::uint8_t type, std::uint32_t address, std::uint32_t length,
                         bool isDefault, const std::string& name);
    /// Copies every field.
    FileSystemTableEntry(const FileSystemTableEntry& other);
    FileSystemTableEntry& operator=(const FileSystemTableEntry& other);
    ~FileSystemTableEntry();

    /// The file type, 0 to 15; 0 for an empty slot.
    std::uint8_t GetType() const;
    /// Where the file starts in EEPROM target 0.
    std::uint32_t GetAddress() const;
    /// The file's length in bytes, its magic number included.
    std::uint32_t GetLength() const;
    /// Whether it is the default file of its type.
    bool IsDefault() const;
    /// As held: 8 characters (NULs included) for an entry read from the unit, the caller's text
    /// for one made in memory.
    std::string GetName() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
