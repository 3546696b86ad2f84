// Fetches one user file from the synthesiser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"

namespace Nyx {

class NyxSystem;

/// Reads a file of the synthesiser's file system by slot or name (see `FileSystemReader`).
class NYX_API UserFileReader {
  public:
    /// The system must outlive the reader.
    UserFileReader(NyxSystem& system, int index);
    /// By name, looked up in the table the system holds now.
    UserFileReader(NyxSystem& system, const std::string& name);
    ~UserFileReader();
    /// Not copyable.
    UserFileReader(const UserFileReader&) = delete;
    UserFileReader& operator=(const UserFileReader&) = delete;

    /// As `FileSystemReader::Read`: the file's body, or false.
    bool Read(std::vector<std::uint8_t>& body);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
