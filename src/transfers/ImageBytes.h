// The bytes of an image as the controller holds them: the packed buffer of FastTransfer
// controllers and the five-byte channel records of the others.
#pragma once

#include <boost/container/deque.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nyx/data/ImageFormat.h"

namespace Nyx {

class Image;
class NyxSystem;

using ByteDeque = boost::container::deque<uint8_t>;

/// Appends the packed bytes of every point (each channel's frequency, amplitude and phase words,
/// then digital sync and the two analogue syncs, each field as many bytes as its bit width
/// needs, little-endian) to the buffer, scaled for the system's synthesiser. Returns the bytes
/// of one point; 0 for an image without points.
int FormatImageBuffer(const Image& image, NyxSystem& system, ByteDeque& buffer, ImageFormat format);

namespace ImageBytes {

/// Bytes a field of this many bits takes: 1 up to 8 bits (0 included), 2 up to 16, ...
int FieldBytes(int bits);
/// An analogue sync value as its field holds it: scaled by 2^bits, truncated, and kept within
/// what the field's bytes can hold (never wrapped: full scale must not read back as 0).
uint32_t AnalogueSyncWord(float value, int bits);

/// One function code 18 block of the record path.
struct RecordBlock {
    uint16_t address = 0;  ///< a record index: the point (compact) or four times it (full)
    std::vector<uint8_t> bytes;
};

constexpr std::size_t kRecordBytes = 5;
constexpr std::size_t kBlockBytes = 60;

/// The record path's blocks of an image, in sending order.
struct RecordImage {
    bool compact = true;    ///< every point's four channels alike: one record per point
    std::size_t count = 0;  ///< points stored
    std::vector<RecordBlock> blocks;
};

/// Builds the blocks of the record path for a controller that stores at most `maxImageSize`
/// records.
RecordImage BuildRecordImage(const Image& image, const NyxSystem& system, int maxImageSize);

}  // namespace ImageBytes
}  // namespace Nyx
