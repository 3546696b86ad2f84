// Replacing a file without ever leaving it half written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Nyx {
namespace detail {

/// Writes the bytes to a new file in the same folder as path and renames it over path once it
/// is complete and flushed (see ReplacementFile). False, with path untouched and no temporary
/// file left behind, when any step before the rename fails.
bool ReplaceFileContents(const std::string& path, const std::uint8_t* data, std::size_t size);

/// A new file in the same folder as path, for writers that stream into a descriptor. Commit
/// flushes it to disk, renames it over path and syncs the folder; a file not committed is
/// removed when this object goes, so path is never left half written.
///
/// The replaced file stays the user's: an existing file's mode is kept, and its owner where the
/// process may set it; when path is a symbolic link, the file it leads to is replaced in its own
/// folder and the link stays. The new file's name stays within the file system's name limit
/// however long path's last component is. Only a regular file that this process may write is
/// replaced: a FIFO, a device or a folder at path (or where its links lead), or a file whose mode
/// (or file system) does not let this process write it, is left as it is, with the reason
/// logged, and no new file is made. A new file that cannot be made, written or put in place
/// (a folder the process may not write, a full disk) is logged too, once, and path stays whole.
class ReplacementFile {
  public:
    explicit ReplacementFile(const std::string& path);
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    /// False when no new file could be created (a missing or unwritable folder), or when path
    /// may not be replaced.
    bool IsOpen() const { return fd_ >= 0; }
    /// The new file's descriptor, open for writing; owned by this object.
    int Descriptor() const { return fd_; }
    /// Writes all the bytes, retrying short writes; false on an error.
    bool Write(const void* data, std::size_t size);
    /// Flushes, closes, renames over path and syncs the folder. False, with path untouched, when
    /// a step before the rename fails; false too, with the new contents in place, when the folder
    /// could not be synced.
    bool Commit();
    /// For a writer that writes through Descriptor() itself: its write failed with that errno.
    /// Logged like a failed Write; Commit is then refused.
    void WriteFailed(int error);

  private:
    void Report(const char* what, int error);

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
    bool failed_ = false;
};

}  // namespace detail
}  // namespace Nyx
