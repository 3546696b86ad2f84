#include "nyx/device/FileSystemManager.h"

#include <array>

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
    const FileSystemTable& Held() const { return system.GetSynthesiser().GetFST(); }
    int Find(const std::string& name) const {
        return HasSynthesiser() ? Held().FindByName(name) : -1;
    }
    bool Store(const FileSystemTable& table) {
        return FileSystemTableWriter(system, table).Write();
    }
    bool ChangeDefault(int index, bool isDefault);

    NyxSystem& system;
    EepromSession session;
};

bool FileSystemManager::Impl::ChangeDefault(int index, bool isDefault) {
    if (!HasSynthesiser() || !InSlots(index)) return false;
    FileSystemTable table = Held();
    const unsigned slot = static_cast<unsigned>(index);
    if (table[slot].GetType() == 0) return false;
    table[slot] = WithDefault(table[slot], isDefault);
    return Store(table);
}

FileSystemManager::FileSystemManager(NyxSystem& system) : p_(std::make_unique<Impl>(system)) {}

FileSystemManager::~FileSystemManager() = default;

bool FileSystemManager::Delete(int index) {
    if (!p_->HasSynthesiser() || !InSlots(index)) return false;
    FileSystemTable table = p_->Held();
    const unsigned slot = static_cast<unsigned>(index);
    if (table[slot].GetType() == 0) return false;
    table[slot] = FileSystemTableEntry();
    table.Recount();
    return p_->Store(table);
}

bool FileSystemManager::Delete(const std::string& name) {
    const int index = p_->Find(name);
    return index >= 0 && Delete(index);
}

bool FileSystemManager::SetDefault(int index) {
    return p_->ChangeDefault(index, true);
}

bool FileSystemManager::SetDefault(const std::string& name) {
    const int index = p_->Find(name);
    return index >= 0 && SetDefault(index);
}

bool FileSystemManager::ClearDefault(int index) {
    return p_->ChangeDefault(index, false);
}

bool FileSystemManager::ClearDefault(const std::string& name) {
    const int index = p_->Find(name);
    return index >= 0 && ClearDefault(index);
}

bool FileSystemManager::Execute(int index) {
    if (!p_->HasSynthesiser() || index < 0) return false;
    const FileSystemTable& table = p_->Held();
    if (index >= static_cast<int>(table.GetCount()) || !InSlots(index) ||
        table[static_cast<unsigned>(index)].GetType() == 0) {
        return false;
    }
    IConnectionManager* connection = p_->system.GetConnection();
    if (connection == nullptr) return false;
    if (RefusedForAnotherUnit(p_->system, "File system")) return false;
    return Exchanged(connection, WriteRequest(FunctionCode::RunFile, static_cast<uint16_t>(index)));
}

bool FileSystemManager::Execute(const std::string& name) {
    const int index = p_->Find(name);
    return index >= 0 && Execute(index);
}

bool FileSystemManager::FindSpace(uint32_t& address, const std::vector<uint8_t>& body) const {
    return FindSpace(address, body.size());
}

bool FileSystemManager::FindSpace(uint32_t& address, std::size_t bodySize) const {
    // Larger than the whole file area: no place, and no 32-bit sum may wrap into one.
    if (bodySize > FileSystemTable::kLastFileAddress) return false;
    return p_->Held().FindSpace(address, static_cast<uint32_t>(bodySize) + kMagicSize);
}

bool FileSystemManager::Sanitise() {
    if (!p_->HasSynthesiser()) return false;
    FileSystemTable work = p_->Held();
    FileSystemTable result = p_->Held();
    const auto magic = ReadSynthesiserMagicValue(p_->system);
    if (!magic) return false;

    // Only the first default file of each type (in slot order) keeps its flag.
    std::array<int, 16> firstDefault;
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
        if (!work.Fits(entry)) continue;
        work[i] = entry;

        const auto head = p_->session.Read(entry.GetAddress(), kMagicSize);
        if (!head) return false;
        if (static_cast<uint16_t>((*head)[0] | ((*head)[1] << 8)) != *magic)
            work[i] = FileSystemTableEntry();
    }

    // Pack the survivors at the front, grouped by type and in slot order within a type.
    for (unsigned i = 0; i < FileSystemTable::kSlots; ++i) result[i] = FileSystemTableEntry();
    unsigned next = 0;
    for (unsigned type = 1; type <= 15; ++type) {
        for (unsigned k = 0; k < FileSystemTable::kSlots; ++k) {
            if (work[k].GetType() != type) continue;
            result[next++] = work[k];
            work[k] = FileSystemTableEntry();
        }
    }
    result.Recount();
    return p_->Store(result);
}

}  // namespace Nyx
