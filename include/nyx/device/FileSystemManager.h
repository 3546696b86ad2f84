// Management of the synthesiser's file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"

namespace Nyx {

class NyxSystem;

/// Deletes files, sets and clears their default flag, runs them on the synthesiser, finds space
/// for new ones and repairs the table. Every change is made on a copy of the table the system
/// holds and takes effect, on the unit and in the system, only through a table write; the
/// operations report that write's result. Owns an EEPROM and its supervisor.
class NYX_API FileSystemManager {
  public:
    /// The system must outlive the manager.
    explicit FileSystemManager(NyxSystem& system);
    ~FileSystemManager();
    /// Not copyable.
    FileSystemManager(const FileSystemManager&) = delete;
    FileSystemManager& operator=(const FileSystemManager&) = delete;

    /// Empties the slot. False without a valid synthesiser, for an index outside 0 to 32, an
    /// empty slot, a name not in the table, or a failed table write.
    bool Delete(int index);
    /// The same for the first slot of that name (see `FileSystemTable::FindByName`).
    bool Delete(const std::string& name);
    /// Sets or clears the slot's default flag (the count is kept); false as `Delete`. The name
    /// forms act on the first slot of that name.
    bool SetDefault(int index);
    bool SetDefault(const std::string& name);
    bool ClearDefault(int index);
    bool ClearDefault(const std::string& name);
    /// Asks the synthesiser to run the file (function code 14) and waits for the reply; true
    /// when it accepted. False without a valid synthesiser or a connection, or for an empty,
    /// unknown or out-of-range slot.
    bool Execute(int index);
    bool Execute(const std::string& name);
    /// The lowest free address for a file with this body (its magic number added), in the
    /// table the system holds; false when there is none.
    bool FindSpace(std::uint32_t& address, const std::vector<std::uint8_t>& body) const;
    /// The same for a body of the given size.
    bool FindSpace(std::uint32_t& address, std::size_t bodySize) const;
    /// Keeps one default file per type (the lowest slot), drops entries that overlap a later one
    /// or leave the file area, and entries whose bytes do not begin with the magic number, then
    /// packs the entries by type and writes the table. False when the magic number or a file's
    /// first bytes cannot be read (nothing is written then) or the table write fails.
    bool Sanitise();

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
