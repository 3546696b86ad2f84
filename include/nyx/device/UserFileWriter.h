// Stores one user file on the synthesiser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"

namespace Nyx {

class NyxSystem;

/// Stores bytes as a user file (type 15, not default) at the lowest free place of the file area,
/// chosen when the writer is built.
class NYX_API UserFileWriter {
  public:
    /// The system must outlive the writer; body and name are copied.
    UserFileWriter(NyxSystem& system, const std::vector<std::uint8_t>& body,
                   const std::string& name);
    ~UserFileWriter();
    /// Not copyable.
    UserFileWriter(const UserFileWriter&) = delete;
    UserFileWriter& operator=(const UserFileWriter&) = delete;

    /// The slot of the new file; -1 without writing anything when no space was found, else as
    /// `FileSystemWriter::Write`.
    int Write();

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
