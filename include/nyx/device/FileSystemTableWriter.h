// Writes a file table to the synthesiser's EEPROM.
#pragma once

#include <memory>

#include "nyx/Export.h"
#include "nyx/device/FileSystemTable.h"

namespace Nyx {

class NyxSystem;

/// Writes its own copy of a file table to the synthesiser's EEPROM (target 0, address 512) and,
/// once the write has succeeded, makes it the table held by the system's synthesiser
/// description. Owns an EEPROM and its supervisor for its lifetime.
class NYX_API FileSystemTableWriter {
  public:
    /// The system must outlive the writer; the table is copied.
    FileSystemTableWriter(NyxSystem& system, const FileSystemTable& table);
    ~FileSystemTableWriter();
    /// Not copyable.
    FileSystemTableWriter(const FileSystemTableWriter&) = delete;
    FileSystemTableWriter& operator=(const FileSystemTableWriter&) = delete;

    /// False, with the held table unchanged, when the system has no valid synthesiser, the
    /// magic number cannot be read or the EEPROM write fails.
    bool Write();

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
