// The synthesiser's file table as the host holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/device/FileSystemTableEntry.h"

namespace Nyx {

/// The 33 slots of the synthesiser's file table, with the table's count (highest used slot + 1),
/// format version and a flag saying it was read from the unit. Files lie in EEPROM target 0
/// between kFirstFileAddress and kLastFileAddress.
class NYX_API FileSystemTable {
  public:
    /// Slots in the table.
    static constexpr unsigned kSlots = 33;
    /// First and last byte address of the file area.
    static constexpr std::uint32_t kFirstFileAddress = 1024;
    static constexpr std::uint32_t kLastFileAddress = 0x1FFFF;
    /// Bytes of the table header (magic, count, version, reserved) and of one entry.
    static constexpr std::size_t kHeaderSize = 8;
    static constexpr std::size_t kEntrySize = 15;

    /// 33 empty slots, count 0, not valid.
    FileSystemTable();
    /// Copies every slot, the count, the version and the valid flag.
    FileSystemTable(const FileSystemTable& other);
    FileSystemTable& operator=(const FileSystemTable& other);
    ~FileSystemTable();

    /// The slot; an index beyond the slots gives an empty entry (writes to it are discarded).
    FileSystemTableEntry& operator[](unsigned index);
    const FileSystemTableEntry& operator[](unsigned index) const;

    /// Whether the table was parsed from the unit's bytes.
    bool IsValid() const;
    /// The table's count (highest used slot + 1, as the table records it), at most 33.
    std::uint8_t GetCount() const;

    /// Fills the table from the bytes stored in the EEPROM (beginning with the 2 magic bytes).
    /// Refuses bytes shorter than the header plus the entries the count announces, and format
    /// versions other than 0, 1 and 255; on refusal no slot changes.
    bool Parse(const std::vector<std::uint8_t>& bytes);
    /// count := highest used slot + 1, 0 when every slot is empty.
    void Recount();
    /// The first slot below count whose name, NUL-padded or cut to 8 characters, equals the
    /// wanted name treated the same way; -1 when none.
    int FindByName(const std::string& name) const;

    /// True when the entry's whole byte range lies within the file area of the EEPROM and
    /// overlaps no used slot below count. The entry's length is the whole file, magic included;
    /// a zero-length entry holds no file and never fits.
    bool Fits(const FileSystemTableEntry& entry) const;
    /// The lowest empty slot, or -1 when all 33 are used.
    int FirstFreeSlot() const;
    /// The lowest address at or above kFirstFileAddress where size bytes overlap no used slot and
    /// end at or below kLastFileAddress; false when there is no such place.
    bool FindSpace(std::uint32_t& address, std::uint32_t size) const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
