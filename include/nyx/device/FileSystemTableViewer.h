// Read-only view of the file table a system holds.
#pragma once

#include <iosfwd>

#include "nyx/Export.h"
#include "nyx/device/FileSystemTableEntry.h"

namespace Nyx {

class NyxSystem;

/// Looks at the table held by the system's synthesiser description at each call; keeps no copy.
class NYX_API FileSystemTableViewer {
  public:
    /// The system must outlive the viewer.
    explicit FileSystemTableViewer(const NyxSystem& system);

    /// Whether the held table was read from the unit.
    bool IsValid() const;
    /// The held table's count.
    int GetCount() const;
    /// A copy of the slot; an empty entry for an index outside 0 to 32.
    FileSystemTableEntry GetEntry(int index) const;

    /// One line per slot below the count:
    /// "FST[04]* : Type  3 Addr: 0x12345 Len: 000023 Name: PHSCLR\0\0".
    friend std::ostream& operator<<(std::ostream& os, const FileSystemTableViewer& viewer);

  private:
    const NyxSystem& system_;
};

/// Prints the held table, as described in the class.
NYX_API std::ostream& operator<<(std::ostream& os, const FileSystemTableViewer& viewer);

}  // namespace Nyx
