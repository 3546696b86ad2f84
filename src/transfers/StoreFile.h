// Storing a data set as a file on the synthesiser's file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Nyx {

class NyxSystem;

/// Finds room for the body (its magic number included) and writes it as a file of the type,
/// returning the file-table slot, or -1 when there is no room or the write fails.
int StoreFile(NyxSystem& system, uint8_t type, const std::vector<uint8_t>& body, bool isDefault,
              const std::string& name);

/// File types of the data sets the transfers store.
namespace FileType {
constexpr uint8_t CompensationTable = 1;
constexpr uint8_t ToneBuffer = 2;
}  // namespace FileType

}  // namespace Nyx
