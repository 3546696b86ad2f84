// Stores one file on the synthesiser.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nyx/Export.h"
#include "nyx/device/FileSystemTableEntry.h"

namespace Nyx {

class NyxSystem;

/// Stores one file: the magic number and the body at the entry's address in EEPROM target 0,
/// then the entry in the first free slot of the table. The entry gives type, address, default
/// flag and name; its length is taken from the body. Owns an EEPROM and its supervisor.
class NYX_API FileSystemWriter {
  public:
    /// The system must outlive the writer; entry and body are copied.
    FileSystemWriter(NyxSystem& system, const FileSystemTableEntry& entry,
                     const std::vector<std::uint8_t>& body);
    ~FileSystemWriter();
    /// Not copyable.
    FileSystemWriter(const FileSystemWriter&) = delete;
    FileSystemWriter& operator=(const FileSystemWriter&) = delete;

    /// The slot of the new file, or -1: no valid synthesiser, a file (magic number and body)
    /// that would overlap another or leave the file area, no free slot, no magic number, or a
    /// failed EEPROM or table write. The bytes are written before the table, so a failure
    /// leaves the table as it was.
    int Write();

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
