// The kit's version, its feature names and the text form of a UUID.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "nyx/Export.h"

namespace Nyx {

/// The kit's major, minor and revision version numbers.
NYX_API int GetLibraryVersionMajor();
NYX_API int GetLibraryVersionMinor();
NYX_API int GetLibraryVersionRevision();
/// "major.minor.revision".
NYX_API std::string GetLibraryVersionString();
/// True when the kit is at least major.minor.revision.
NYX_API bool IsLibraryVersionAtLeast(int major, int minor, int revision);

/// True when the kit offers the named feature (exact, case-sensitive). The names it knows, all
/// of which this kit offers: IMAGE_UUID, CYUSB, FILESYSTEM, TONEBUFFER, DIAGNOSTICS, AUXILIARY,
/// STARTUP, EXTERNAL_UPDATE, LARGE_MEMORY, SEQUENCES, IMAGEGROUP, IMAGEPROJECT,
/// COMPENSATION_FUNCTION, VELOCITY_COMPENSATION, ETHERNET, RS422, FAN_CONTROL, SDOR_DELAY,
/// SDOR_PULSE, REF_CLOCK, ENHANCED_TONE, FX2, CHANNEL_COMPENSATION, FAST_SEQUENCE_DOWNLOAD.
/// Any other name gives false.
NYX_API bool HasLibraryFeature(const std::string& name);

/// 32 lowercase hex digits, two per byte in array order, no separators.
NYX_API std::string UuidToHexString(const std::array<std::uint8_t, 16>& uuid);
/// Reads 32 hex digits (either case); a shorter text is padded with '0', a longer one cut.
/// Any other character gives 16 zero bytes.
NYX_API std::array<std::uint8_t, 16> HexStringToUuid(const std::string& text);

/// 36 characters: the bytes in array order as lowercase hex, with "-" after bytes 4, 6, 8 and
/// 10 (groups of 8-4-4-4-12 digits), as project files and the image-table print show UUIDs.
NYX_API std::string UuidToString(const std::array<std::uint8_t, 16>& uuid);
/// Reads exactly the 36-character form (hex digits of either case). False, leaving uuid alone,
/// for any other text.
NYX_API bool StringToUuid(const std::string& text, std::array<std::uint8_t, 16>& uuid);

}  // namespace Nyx
