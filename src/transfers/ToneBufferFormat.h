// The bytes of tone-buffer entries: the form the synthesiser's tone registers take and the form
// a tone-buffer file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Nyx {

class NyxSystem;
class ImagePoint;
class ToneBuffer;

/// Bytes of one entry as register 32 takes it: per RF channel 1-4, the digital sync (cut to the
/// synthesiser's LUTSyncDigBits, the same in every block), frequency, amplitude and phase words,
/// each the low 16 bits, little-endian. 32 bytes.
constexpr std::size_t kToneEntryBytes = 32;
std::vector<uint8_t> ToneEntryBytes(const NyxSystem& system, const ImagePoint& entry);

/// Bytes of a tone-buffer file: all 256 entries, per channel the frequency, amplitude and phase
/// words (no sync). 6144 bytes.
constexpr std::size_t kToneFileEntryBytes = 24;
std::vector<uint8_t> ToneBufferFileBytes(const NyxSystem& system, const ToneBuffer& buffer);

}  // namespace Nyx
