#include "transfers/StoreFile.h"

#include "nyx/device/FileSystemManager.h"
#include "nyx/device/FileSystemTableEntry.h"
#include "nyx/device/FileSystemWriter.h"

namespace Nyx {

int StoreFile(NyxSystem& system, uint8_t type, const std::vector<uint8_t>& body, bool isDefault,
              const std::string& name) {
    uint32_t address = 0;
    if (!FileSystemManager(system).FindSpace(address, body)) return -1;
    const FileSystemTableEntry entry(type, address, static_cast<uint32_t>(body.size()), isDefault,
                                     name);
    return FileSystemWriter(system, entry, body).Write();
}

}  // namespace Nyx
