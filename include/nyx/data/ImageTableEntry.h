// One row of the controller's image table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"

namespace Nyx {

class Image;

/// The host's copy of one row of the controller's image table: where an image lies in the
/// controller's memory, how long it is, the format code it was stored with, and which image it
/// is (its UUID) and its name.
class NYX_API ImageTableEntry {
  public:
    /// Bytes of the record the controller returns for one row.
    static constexpr std::size_t kRecordSize = 49;
    /// Bytes before the name: UUID, byte length, points, format code, address and flag.
    static constexpr std::size_t kRecordFixedSize = 33;

    /// An entry that names no image: id -1, everything else zero or empty.
    ImageTableEntry();
    ImageTableEntry(int id, std::uint32_t address, std::uint32_t points, std::uint32_t byteLength,
                    std::uint32_t formatCode, std::array<std::uint8_t, 16> uuid, std::string name);
    /// From the controller's record: UUID, byte length, points, format code, address (all
    /// little-endian), a flag byte, then the name (every remaining byte, unchanged). A record
    /// shorter than its fixed part is not trusted at all: every field but the id keeps its default.
    ImageTableEntry(int id, const std::vector<std::uint8_t>& record);
    ImageTableEntry(const ImageTableEntry& other);
    ImageTableEntry& operator=(const ImageTableEntry& other);
    ~ImageTableEntry();

    const int& GetId() const;
    const std::uint32_t& GetAddress() const;
    const std::uint32_t& GetPoints() const;
    const std::uint32_t& GetByteLength() const;
    const std::uint32_t& GetFormatCode() const;
    const std::array<std::uint8_t, 16>& GetUUID() const;
    const std::string& GetName() const;

    /// True when the entry holds the image's present UUID. Asking an image for its UUID renews it
    /// after a change, so an image changed since its download no longer matches.
    bool Matches(const Image& image) const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
