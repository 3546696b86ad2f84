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

/// A new file in the same folder as path, for writers that stream into a descriptor. Commit
/// flushes it to disk and renames it over path; a file not committed is removed when this object
/// goes, so path is never left half written.
class ReplacementFile {
  public:
    explicit ReplacementFile(const std::string& path);
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    /// False when no new file could be created (a missing or unwritable folder).
    bool IsOpen() const { return fd_ >= 0; }
    /// The new file's descriptor, open for writing; owned by this object.
    int Descriptor() const { return fd_; }
    /// Flushes, closes and renames over path; false, with path untouched, when any step fails.
    bool Commit();

  private:
    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace detail
}  // namespace Nyx
