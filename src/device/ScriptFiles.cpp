/*
 * Finds, deletes and runs script files by walking the slots of a synthesiser's file table in
 * ascending order and comparing type and name. Whether scripts can run at all is decided apart
 * from that, by model and firmware revision; the file operations do not check it themselves.
 */
#include "device/ScriptFiles.h"

#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/device/FileSystemManager.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/device/FileSystemTableViewer.h"

namespace Nyx::ScriptFiles {

namespace {

constexpr std::uint8_t kScriptType = 3;
constexpr int kSlots = static_cast<int>(FileSystemTable::kSlots);

// The revision from which a model runs scripts; 0 for a model that never does.
int FirstRevision(const std::string& model) {
    if (model == "Nyx4") return 57;
    if (model == "Nyx4b" || model == "Nyx4c") return 68;
    return 0;
}

std::string Fit(std::string s, std::size_t length) {
    s.resize(length, '\0');
    return s;
}

}  // namespace

bool Supported(const NyxSynthesiser& synthesiser) {
    const int first = FirstRevision(synthesiser.GetModel());
    // Without the first test an unknown model, whose first revision is 0, would pass with revision
    // 0 or above.
    return first > 0 && synthesiser.GetVersion().revision >= first;
}

bool ScriptModel(const NyxSynthesiser& synthesiser) {
    return FirstRevision(synthesiser.GetModel()) > 0;
}

// With length 4, a stored "ab" padded with two NULs equals the name "ab", but "abc" does not; with
// length 2 both match.
bool NameMatches(const std::string& stored, const std::string& name, std::size_t length) {
    return Fit(stored, length) == Fit(name, length);
}

int Find(const NyxSystem& system, const std::string& name) {
    const FileSystemTableViewer viewer(system);
    for (int slot = 0; slot < kSlots; ++slot) {
        const FileSystemTableEntry entry = viewer.GetEntry(slot);
        // The length is that of the searched name, so this is a prefix test, and an empty name
        // matches the first script of whatever name.
        if (entry.GetType() == kScriptType && NameMatches(entry.GetName(), name, name.size()))
            return slot;
    }
    return -1;
}

bool Exists(const NyxSystem& system, const std::string& name) {
    return Find(system, name) >= 0;
}

void DeleteMatching(NyxSystem& system, const std::string& name, std::size_t length) {
    FileSystemManager manager(system);
    const FileSystemTableViewer viewer(system);
    for (int slot = 0; slot < kSlots; ++slot) {
        const FileSystemTableEntry entry = viewer.GetEntry(slot);
        if (entry.GetType() == kScriptType && NameMatches(entry.GetName(), name, length))
            manager.Delete(slot);
    }
}

bool Run(NyxSystem& system, int slot) {
    // A negative slot, such as the -1 from Find, is refused before a manager is built, so a failed
    // search can be passed straight in.
    return slot >= 0 && FileSystemManager(system).Execute(slot);
}

}  // namespace Nyx::ScriptFiles
