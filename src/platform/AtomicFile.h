// Replacing a file without ever leaving it half written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Nyx {
namespace detail {

/// Writes the bytes to a new file in the same folder as path and renames it over path once it
/// is complete and flushed. False, with path untouched and no temporary file left behind, when
/// any step fails.
bool ReplaceFileContents(const std::string& path, const std::uint8_t* data, std::size_t size);

}  // namespace detail
}  // namespace Nyx
