// Fetches one file from the synthesiser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"

namespace Nyx {

class NyxSystem;

/// Fetches the body of one file named by its slot or its name. Owns an EEPROM and its
/// supervisor.
class NYX_API FileSystemReader {
  public:
    /// The system must outlive the reader.
    FileSystemReader(NyxSystem& system, int index);
    /// Looks the name up in the table the system holds now.
    FileSystemReader(NyxSystem& system, const std::string& name);
    ~FileSystemReader();
    /// Not copyable.
    FileSystemReader(const FileSystemReader&) = delete;
    FileSystemReader& operator=(const FileSystemReader&) = delete;

    /// The body (the file without its magic number). False, with `body` untouched unless the
    /// body read itself failed, for no valid synthesiser, an empty, missing or out-of-range
    /// slot, a length too short to hold the magic number, no magic number, stored bytes that do
    /// not begin with it, or an EEPROM read that fails or comes back short.
    bool Read(std::vector<std::uint8_t>& body);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
