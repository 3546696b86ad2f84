/*
 * Stores a body by finding an address for it, building a table entry around that address, then
 * handing both to the writer, whose result is returned unchanged.
 */
#include "transfers/StoreFile.h"

#include "device/EepromSession.h"
#include "nyx/device/FileSystemManager.h"
#include "nyx/device/FileSystemTableEntry.h"
#include "nyx/device/FileSystemWriter.h"

namespace Nyx {

int StoreFile(NyxSystem& system, uint8_t type, const std::vector<uint8_t>& body, bool isDefault,
              const std::string& name) {
    uint32_t address = 0;
    if (!FileSystemManager(system).FindSpace(address, body))
        return FileSystemNoSlot("Storing a file", "no room in the file area for it");
    // Built only after the search succeeds, because the entry carries the found address.
    const FileSystemTableEntry entry(type, address, static_cast<uint32_t>(body.size()), isDefault,
                                     name);
    return FileSystemWriter(system, entry, body).Write();
}

}  // namespace Nyx
