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
    /// The given fields, stored as they are.
    ImageTableEntry(int id, std::uint32_t address, std::uint32_t points, std::uint32_t byteLength,
                    std::uint32_t formatCode, std::array<std::uint8_t, 16> uuid, std::string name);
    /// From the controller's record: UUID, byte length, points, format code, address (all
    /// little-endian), a flag byte, then the name (every remaining byte, unchanged). A record
    /// shorter than its fixed part is not trusted at all: every field but the id keeps its default.
    ImageTableEntry(int id, const std::vector<std::uint8_t>& record);
    /// Copies every field.
    ImageTableEntry(const ImageTableEntry& other);
    ImageTableEntry& operator=(const ImageTableEntry& other);
    ~ImageTableEntry();

    /// The row's index in the controller's table; -1 for an entry that names no image.
    const int& GetId() const;
    /// Where the image starts in the controller's memory.
    const std::uint32_t& GetAddress() const;
    /// The image's number of points.
    const std::uint32_t& GetPoints() const;
    /// The image's size in bytes.
    const std::uint32_t& GetByteLength() const;
    /// The format code the image was stored with (see `ImageFormat::Code`).
    const std::uint32_t& GetFormatCode() const;
    /// The UUID of the image stored.
    const std::array<std::uint8_t, 16>& GetUUID() const;
    /// The image's name as the controller keeps it.
    const std::string& GetName() const;

    /// True when the entry holds the image's present UUID. Asking an image for its UUID renews it
    /// after a change, so an image changed since its download no longer matches.
    bool Matches(const Image& image) const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
