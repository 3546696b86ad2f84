/*
 * Deletes, flags, runs and tidies files by slot or by name, working from the table that the
 * synthesiser holds. An edit checks the slot, changes a copy of the table and passes it to Store,
 * which writes it to the EEPROM and then replaces the held one. The overloads that take a name
 * look up the slot and call those that take an index. Edits rewrite the table alone and leave the
 * files' own bytes where they are. Execute sends one request and changes no table, and FindSpace
 * merely searches.
 */
#include "nyx/device/FileSystemManager.h"

#include <array>
#include <string>

#include "connection/exchange/Exchange.h"
#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/Request.h"
#include "device/EepromSession.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/device/FileSystemTableWriter.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"

namespace Nyx {

namespace {

constexpr uint32_t kMagicSize = 2;
constexpr auto kPoll = std::chrono::microseconds(100);

// Must hold before an index is cast to unsigned, since a negative one would turn into a huge slot
// number.
bool InSlots(int index) {
    return index >= 0 && index < static_cast<int>(FileSystemTable::kSlots);
}

FileSystemTableEntry WithDefault(const FileSystemTableEntry& e, bool isDefault) {
    return FileSystemTableEntry(e.GetType(), e.GetAddress(), e.GetLength(), isDefault, e.GetName());
}

}  // namespace

struct FileSystemManager::Impl {
    Impl(NyxSystem& s) : system(s), session(s, kPoll) {}

    bool HasSynthesiser() const { return system.GetSynthesiser().IsValid(); }
    // Refers to the synthesiser's own table. Callers that edit take a copy first, so that a failed
    // Store changes nothing in memory.
    const FileSystemTable& Held() const { return system.GetSynthesiser().GetFST(); }
    bool Store(const FileSystemTable& table) {
        return FileSystemTableWriter(system, table).Write();
    }
    bool ChangeDefault(int index, bool isDefault);
    // A slot a call may act on: a synthesiser is identified and the slot holds a file.
    bool Usable(const char* call, int index) const {
        if (!HasSynthesiser()) return FileSystemFailed(call, "no identified synthesiser");
        // The range test comes first, so the table is not indexed with a negative number. A free
        // slot and an impossible one give the same log line.
        if (!InSlots(index) || Held()[static_cast<unsigned>(index)].GetType() == 0)
            return FileSystemFailed(call, "slot " + std::to_string(index) + " holds no file");
        return true;
    }
    // The slot of the named file, or -1 with one log line.
    int Named(const char* call, const std::string& name) const {
        if (!HasSynthesiser()) return FileSystemNoSlot(call, "no identified synthesiser");
        const int index = Held().FindByName(name);
        return index >= 0 ? index : FileSystemNoSlot(call, "no file is named \"" + name + "\"");
    }

    NyxSystem& system;
    // Used by Sanitise to read the files' first bytes; the table writer made in Store has a
    // session of its own.
    EepromSession session;
};

bool FileSystemManager::Impl::ChangeDefault(int index, bool isDefault) {
    const char* call = isDefault ? "FileSystemManager::SetDefault" : "FileSystemManager::ClearDefault";
    if (!Usable(call, index)) return false;
    FileSystemTable table = Held();
    const unsigned slot = static_cast<unsigned>(index);
    // Other files of the same type keep their flags; Sanitise is what reduces them to one. The
    // type does not change, so no recount is needed.
    table[slot] = WithDefault(table[slot], isDefault);
    return Store(table);
}

FileSystemManager::FileSystemManager(NyxSystem& system) : p_(std::make_unique<Impl>(system)) {}

FileSystemManager::~FileSystemManager() = default;

bool FileSystemManager::Delete(int index) {
    if (!p_->Usable("FileSystemManager::Delete", index)) return false;
    FileSystemTable table = p_->Held();
    const unsigned slot = static_cast<unsigned>(index);
    // An empty entry has type 0, which marks the slot free. The other files keep their slot
    // numbers.
    table[slot] = FileSystemTableEntry();
    // With slots 0 to 2 in use, deleting slot 2 lowers the count to 2, while deleting slot 0
    // leaves it at 3 with a gap at the front.
    table.Recount();
    return p_->Store(table);
}

bool FileSystemManager::Delete(const std::string& name) {
    // Named has already logged a failed search, so -1 is turned into false without a second line.
    const int index = p_->Named("FileSystemManager::Delete", name);
    return index >= 0 && Delete(index);
}

bool FileSystemManager::SetDefault(int index) {
    return p_->ChangeDefault(index, true);
}

bool FileSystemManager::SetDefault(const std::string& name) {
    const int index = p_->Named("FileSystemManager::SetDefault", name);
    return index >= 0 && SetDefault(index);
}

bool FileSystemManager::ClearDefault(int index) {
    return p_->ChangeDefault(index, false);
}

bool FileSystemManager::ClearDefault(const std::string& name) {
    const int index = p_->Named("FileSystemManager::ClearDefault", name);
    return index >= 0 && ClearDefault(index);
}

bool FileSystemManager::Execute(int index) {
    constexpr const char* kCall = "FileSystemManager::Execute";
    if (!p_->Usable(kCall, index)) return false;
    // Usable looks at the slot's type and not at the count. A count of 3 admits slots 0 to 2.
    if (index >= static_cast<int>(p_->Held().GetCount()))
        return FileSystemFailed(kCall, "slot " + std::to_string(index) + " is past the file count");
    IConnectionManager* connection = p_->system.GetConnection();
    if (connection == nullptr) return FileSystemFailed(kCall, "the system is not connected");
    if (RefusedForAnotherUnit(p_->system, kCall)) return false;
    // The request carries the slot number, not an address, so it refers to the table in the unit.
    if (!Exchanged(connection, WriteRequest(FunctionCode::RunFile, static_cast<uint16_t>(index))))
        return FileSystemFailed(kCall, "the unit refused, flagged or did not answer the run");
    return true;
}

bool FileSystemManager::Execute(const std::string& name) {
    const int index = p_->Named("FileSystemManager::Execute", name);
    return index >= 0 && Execute(index);
}

bool FileSystemManager::FindSpace(uint32_t& address, const std::vector<uint8_t>& body) const {
    return FindSpace(address, body.size());
}

// Searches the held table without asking whether a synthesiser is identified, and logs nothing.
// The address is left unchanged when there is no place.
bool FileSystemManager::FindSpace(uint32_t& address, std::size_t bodySize) const {
    // Larger than the whole file area: no place, and no 32-bit sum may wrap into one.
    if (bodySize > FileSystemTable::kLastFileAddress) return false;
    // A body of 100 bytes needs a gap of 102, because the magic number lies in front of it.
    return p_->Held().FindSpace(address, static_cast<uint32_t>(bodySize) + kMagicSize);
}

bool FileSystemManager::Sanitise() {
    constexpr const char* kCall = "FileSystemManager::Sanitise";
    if (!p_->HasSynthesiser()) return FileSystemFailed(kCall, "no identified synthesiser");
    FileSystemTable work = p_->Held();
    // Starts as a copy to carry over the table's valid flag and version; its slots are emptied
    // before the survivors are packed in. The other copy, work, is thinned out in place.
    FileSystemTable result = p_->Held();
    const auto magic = ReadSynthesiserMagicValue(p_->system, kCall);
    if (!magic) return false;

    // Only the first default file of each type (in slot order) keeps its flag.
    std::array<int, 16> firstDefault;
    // -1 means that no default file of the type has been met yet. Types have four bits, hence 16
    // places.
    firstDefault.fill(-1);
    for (unsigned i = 0; i < FileSystemTable::kSlots; ++i) {
        FileSystemTableEntry entry = work[i];
        if (entry.GetType() == 0) continue;
        if (entry.IsDefault()) {
            int& first = firstDefault.at(entry.GetType() & 0x0F);
            if (first == -1) {
                first = static_cast<int>(i);
            } else {
                entry = WithDefault(entry, false);
            }
        }
        // Tested against the entries that remain, so of two overlapping files the one in the
        // lower slot goes and the later one stays.
        work[i] = FileSystemTableEntry();
        // The slot had to be emptied first, or the entry would overlap itself and never fit. Take
        // files at 5000-5099 in slot 0 and 5050-5149 in slot 1, both within the file area: slot 0
        // meets slot 1 and stays empty, then slot 1 finds nothing in its way and is put back.
        if (!work.Fits(entry)) continue;
        work[i] = entry;

        const auto head = p_->session.Read(entry.GetAddress(), kMagicSize);
        // A failed read ends the whole call before Store, so a broken transfer is not mistaken for
        // a bad file and both tables stay as they were.
        if (!head) return false;
        if (static_cast<uint16_t>((*head)[0] | ((*head)[1] << 8)) != *magic)
            work[i] = FileSystemTableEntry();
    }

    // Pack the survivors at the front, grouped by type and in slot order within a type.
    for (unsigned i = 0; i < FileSystemTable::kSlots; ++i) result[i] = FileSystemTableEntry();
    unsigned next = 0;
    // Types 15, 1, 15, 2 in slots 0 to 3 come out as 1, 2, 15, 15, with the file from slot 0 ahead
    // of the one from slot 2. Slot numbers may change, so an index obtained earlier can now mean
    // another file.
    for (unsigned type = 1; type <= 15; ++type) {
        for (unsigned k = 0; k < FileSystemTable::kSlots; ++k) {
            if (work[k].GetType() != type) continue;
            result[next++] = work[k];
            work[k] = FileSystemTableEntry();
        }
    }
    // After packing there are no gaps, so the count equals the number of files; with none left it
    // is 0.
    result.Recount();
    return p_->Store(result);
}

}  // namespace Nyx
