// A table of 256 tones that the synthesiser keeps in its own registers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "nyx/Export.h"
#include "nyx/data/ImagePoint.h"

namespace Nyx {

/// Exactly 256 image points, index 0 to 255, with a name and a UUID for the contents.
///
/// The mutable operator[] marks the buffer changed, and the next GetUUID draws a new UUID.
/// Mutable iteration and renaming do not: a caller that changes tones through iterators keeps
/// the old identity. Copies carry the UUID, the tones and the name, not the changed mark.
class NYX_API ToneBuffer {
  public:
    /// Tones in every buffer.
    static constexpr std::size_t kSize = 256;
    /// Iterators over the 256 tones.
    using iterator = std::array<ImagePoint, kSize>::iterator;
    using const_iterator = std::array<ImagePoint, kSize>::const_iterator;

    /// 256 default points.
    explicit ToneBuffer(const std::string& name);
    /// 256 copies of fill.
    ToneBuffer(const ImagePoint& fill, const std::string& name);
    /// Copies tones, name and UUID; the copy is not marked changed.
    ToneBuffer(const ToneBuffer& other);
    ToneBuffer& operator=(const ToneBuffer& other);
    ~ToneBuffer();

    /// Marks the buffer changed (also when the index is refused); throws std::out_of_range for
    /// an index of 256 or more.
    ImagePoint& operator[](std::size_t index);
    /// Throws std::out_of_range for an index of 256 or more.
    const ImagePoint& operator[](std::size_t index) const;

    /// Iteration over the 256 tones; does not mark the buffer changed. Size is always 256.
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    const_iterator cbegin() const;
    const_iterator cend() const;
    std::size_t Size() const { return kSize; }

    /// The buffer's name; renaming does not mark the buffer changed.
    std::string& Name();
    const std::string& Name() const;

    /// The identity of the present tones (renewed first when they changed).
    std::array<std::uint8_t, 16> GetUUID() const;

    /// Same name and every tone equal (ImagePoint equality); the UUIDs take no part.
    bool operator==(const ToneBuffer& other) const;
    /// Not `==`.
    bool operator!=(const ToneBuffer& other) const { return !(*this == other); }

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
