// Reads the synthesiser's file table from its EEPROM.
#pragma once

#include <memory>

#include "nyx/Export.h"
#include "nyx/device/FileSystemTable.h"

namespace Nyx {

class NyxSystem;

/// Reads the file table kept at bytes 512-1023 of the synthesiser's EEPROM (target 0). The
/// reader owns an EEPROM and its supervisor for its lifetime; it never changes the system.
class NYX_API FileSystemTableReader {
  public:
    /// The system must outlive the reader.
    explicit FileSystemTableReader(NyxSystem& system);
    ~FileSystemTableReader();
    /// Not copyable.
    FileSystemTableReader(const FileSystemTableReader&) = delete;
    FileSystemTableReader& operator=(const FileSystemTableReader&) = delete;

    /// The table as stored; an empty, invalid table when the system has no valid synthesiser,
    /// the magic number cannot be read, the EEPROM read fails or the stored bytes do not begin
    /// with the magic number or hold no table of a known version.
    FileSystemTable Read();

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
