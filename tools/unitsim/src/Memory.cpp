/*
 * Gives access to the simulated controller's memory by address and by file name. ResolveFile turns
 * a name into a region, and storing, receiving and fetching all go through it. ReceiveFile differs
 * from StoreFile in that it also notes the end of a transfer. Lookup and copy happen inside one
 * WithState call, so no other holder of the unit's lock comes between them.
 */
#include "unitsim/Memory.h"

namespace Nyx::Sim {

Bytes ReadMemory(const Unit& unit, uint32_t address, std::size_t n) {
    return unit.Inspect([&](const UnitState& s) { return s.memory.Read(address, n); });
}

bool WriteMemory(Unit& unit, uint32_t address, const Bytes& bytes) {
    return unit.WithState([&](UnitState& s) { return s.memory.Write(address, bytes); });
}

// Writes the high digit of each byte first, in lower case: 0xA5 becomes a5.
std::string FileName(const Uuid& uuid) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : uuid) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::optional<Uuid> UuidOfFileName(const std::string& name) {
    // Checked first because the loop reads two characters for each uuid byte.
    if (name.size() != 32) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Uuid u{};
    for (std::size_t i = 0; i < u.size(); ++i) {
        const int hi = nibble(name[2 * i]);
        const int lo = nibble(name[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return u;
}

// Tries the resolvers, then the image table, then names used before, and allocates only for a
// write. The caller must already be inside the unit's lock. The length matters for writes alone.
std::optional<Region> ResolveFile(UnitState& s, const std::string& name, bool write,
                                  std::size_t length) {
    // A region from a resolver is final: its name is not recorded and its length is not adjusted
    // here.
    for (const auto& [id, resolve] : s.memory.Resolvers())
        if (auto r = resolve(s, name, write)) return r;
    const std::optional<Region> named = s.memory.Named(name);
    if (auto uuid = UuidOfFileName(name)) {
        if (auto entry = FindImage(s, *uuid)) {
            Region r{entry->address, entry->byteLength};
            // A file received for the entry keeps its own length (the host pads it).
            if (named && named->address == r.address) r.length = named->length;
            if (write) {
                // The new length replaces the entry's own. If a file of 1024 bytes is written for
                // an entry of 1000, a later read by that name returns 1024.
                r.length = length;
                s.memory.Name(name, r);
            }
            return r;
        }
    }
    if (!write) return named;
    // A place named before is kept, unless a grown file no longer fits its scratch slot.
    if (named && (named->address < Memory::ScratchBase || length <= named->length)) {
        // Only the last length is kept. A scratch file of 100 bytes rewritten with 80 is recorded
        // as 80, so writing 100 again takes a new slot.
        s.memory.Name(name, {named->address, length});
        return Region{named->address, length};
    }
    const std::optional<uint32_t> at = s.memory.Allocate(length);
    if (!at) return std::nullopt;
    s.memory.Name(name, {*at, length});
    return Region{*at, length};
}

namespace {

bool Put(Unit& unit, const std::string& name, const Bytes& bytes, std::optional<TransferPath> path) {
    return unit.WithState([&](UnitState& s) {
        const std::optional<Region> r = ResolveFile(s, name, true, bytes.size());
        if (!r || !s.memory.Write(r->address, bytes)) return false;
        // Comes after the write, so the bytes are in memory when the end is noted.
        if (path) s.memory.End(s, TransferEnd{*path, false, r->address, bytes.size(), name});
        return true;
    });
}

}  // namespace

bool StoreFile(Unit& unit, const std::string& name, const Bytes& bytes) {
    return Put(unit, name, bytes, std::nullopt);
}

bool ReceiveFile(Unit& unit, const std::string& name, const Bytes& bytes, TransferPath path) {
    return Put(unit, name, bytes, path);
}

// Resolves for reading, so an unknown name gives nothing and allocates nothing. The region is
// written to where only on success.
std::optional<Bytes> FetchFile(Unit& unit, const std::string& name, Region* where) {
    return unit.WithState([&](UnitState& s) -> std::optional<Bytes> {
        const std::optional<Region> r = ResolveFile(s, name, false, 0);
        if (!r) return std::nullopt;
        if (where) *where = *r;
        return s.memory.Read(r->address, r->length);
    });
}

void NoteTransferEnd(Unit& unit, TransferEnd end) {
    unit.WithState([&](UnitState& s) { s.memory.End(s, std::move(end)); });
}

int OnTransferEnd(Unit& unit, ControllerMemory::Hook hook) {
    return unit.WithState([&](UnitState& s) { return s.memory.AddHook(std::move(hook)); });
}

std::vector<TransferEnd> TransfersEnded(const Unit& unit) {
    return unit.Inspect([](const UnitState& s) { return s.memory.Ended(); });
}

}  // namespace Nyx::Sim
