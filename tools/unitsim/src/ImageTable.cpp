/*
 * Keeps a table of images as bytes in a register space and answers the requests that add, erase,
 * read, find, count and clear its entries. ImageTableHandler loads the table into a vector, works
 * on that copy and stores it back whole after a change. Adding or reading an entry also opens a
 * memory window over its image. The functions for callers outside the handler use the same record
 * encoding, so both sides see one table.
 */
#include "unitsim/ImageTable.h"

#include <algorithm>

namespace Nyx::Sim {

namespace {

// The table lives in the storage behind function code 21: the entry count as a 16-bit word at
// 0, then one record per entry. Handlers and test helpers share the one encoding.
constexpr uint32_t CountOffset = 0;
constexpr uint32_t FirstRecord = 2;

uint32_t RecordOffset(unsigned index) {
    return FirstRecord + static_cast<uint32_t>(Images::RecordSize * index);
}

// Reverses TableEntry::Record and needs at least 33 bytes. The name takes the rest of the record,
// so a short name comes back with its zero padding.
TableEntry FromRecord(const Bytes& r) {
    TableEntry e;
    std::copy(r.begin(), r.begin() + 16, e.uuid.begin());
    e.byteLength = ReadLe(r, 16, 4);
    e.points = ReadLe(r, 20, 4);
    e.formatCode = ReadLe(r, 24, 4);
    e.address = ReadLe(r, 28, 4);
    e.flag = r[32];
    e.name.assign(r.begin() + 33, r.end());
    return e;
}

std::vector<TableEntry> Load(const RegisterSpace& space) {
    // The limit keeps a count word above MaxEntries from reading past the last possible record.
    const unsigned count = std::min<unsigned>(space.Word(CountOffset), Images::MaxEntries);
    std::vector<TableEntry> out;
    for (unsigned i = 0; i < count; ++i)
        out.push_back(FromRecord(space.Read(RecordOffset(i), Images::RecordSize)));
    return out;
}

void Store(RegisterSpace& space, const std::vector<TableEntry>& entries) {
    // Without this, a table that got shorter would leave its old last records in the storage.
    space.Clear();
    space.SetWord(CountOffset, static_cast<uint16_t>(entries.size()));
    for (unsigned i = 0; i < entries.size(); ++i) space.Write(RecordOffset(i), entries[i].Record());
}

// Places a new image after the highest end in use and rounds up to a multiple of 8; gaps left by
// erased entries are not filled. If the highest image starts at 4096 and has 10 bytes, it ends at
// 4106 and the next one starts at 4112. The 64-bit sum keeps address plus length from wrapping.
uint32_t NextAddress(const std::vector<TableEntry>& entries) {
    uint64_t next = Images::FirstAddress;
    for (const TableEntry& e : entries)
        next = std::max<uint64_t>(next, static_cast<uint64_t>(e.address) + e.byteLength);
    return static_cast<uint32_t>((next + 7) & ~uint64_t{7});
}

Answer ImageTableHandler(UnitState& s, const Request& r) {
    // A controller without FastTransfer has no table and does not know the request.
    if (!HasFastTransfer(s.config.controllerMagic)) return Answer::Refuse();
    RegisterSpace& space = s.Space(Images::Fc);
    std::vector<TableEntry> table = Load(space);
    namespace C = Images::Context;
    switch (r.context) {
        case C::Add: {
            if (r.read || r.payload.size() != Images::AddPayloadSize ||
                table.size() >= Images::MaxEntries) {
                return Answer::Refuse();
            }
            TableEntry e;
            std::copy(r.payload.begin(), r.payload.begin() + 16, e.uuid.begin());
            e.byteLength = ReadLe(r.payload, 16, 4);
            e.points = ReadLe(r.payload, 20, 4);
            e.formatCode = ReadLe(r.payload, 24, 4);
            // The request carries neither address nor flag, so the name starts at 28 here and at
            // 33 in a stored record.
            e.name.assign(r.payload.begin() + 28, r.payload.end());
            // Worked out before the entry joins the table, so that only the earlier images count.
            e.address = NextAddress(table);
            table.push_back(e);
            Store(space, table);
            s.memory.OpenWindow(e.address, e.byteLength, false);
            Answer a = Answer::Ack(Le32(e.address));
            // The reply carries the new index in addr and the memory address in its payload.
            a.addr = static_cast<uint16_t>(table.size() - 1);
            return a;
        }
        case C::Erase:
            if (r.read || r.addr >= table.size()) return Answer::Refuse();
            // Later entries move down: after erasing index 1 of three, the old index 2 answers as
            // 1. The image addresses stay the same.
            table.erase(table.begin() + r.addr);
            Store(space, table);
            return Answer::Ack();
        case C::ReadEntry:
            if (!r.read || r.addr >= table.size()) return Answer::Refuse();
            s.memory.OpenWindow(table[r.addr].address, table[r.addr].byteLength, true);
            return Answer::Ack(table[r.addr].Record());
        // Add does not check for a uuid already present, so with duplicates the lowest index wins.
        // No match is a refusal.
        case C::Find: {
            if (r.read || r.payload.size() < 16) return Answer::Refuse();
            for (unsigned i = 0; i < table.size(); ++i) {
                if (std::equal(table[i].uuid.begin(), table[i].uuid.end(), r.payload.begin()))
                    return Answer::Ack(Le16(static_cast<uint16_t>(i)));
            }
            return Answer::Refuse();
        }
        case C::Count:
            if (!r.read) return Answer::Refuse();
            return Answer::Ack(Le16(static_cast<uint16_t>(table.size())));
        case C::Clear:
            if (r.read) return Answer::Refuse();
            Store(space, {});
            return Answer::Ack();
        default:
            return Answer::Refuse();
    }
}

}  // namespace

// The name is cut or zero-padded to 16 bytes, which keeps the record at 16 + 4 * 4 + 1 + 16 = 49
// bytes. FromRecord depends on this order.
Bytes TableEntry::Record() const {
    Bytes out(uuid.begin(), uuid.end());
    for (uint32_t v : {byteLength, points, formatCode, address}) {
        const Bytes b = Le32(v);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(flag);
    std::string n = name.substr(0, 16);
    n.resize(16, '\0');
    out.insert(out.end(), n.begin(), n.end());
    return out;
}

bool HasFastTransfer(uint16_t controllerMagic) {
    return controllerMagic == Magic::NyxP || controllerMagic == Magic::NyxX;
}

// Also empties the table, so entries must be set after this call.
void InstallImageTable(Unit& unit) {
    unit.SetHandler(Images::Fc, ImageTableHandler);
    SetImageTable(unit, {});
}

// Replaces the whole table. Addresses are taken as given, not from NextAddress, and no window
// opens.
void SetImageTable(Unit& unit, const std::vector<TableEntry>& entries) {
    unit.WithState([&](UnitState& s) { Store(s.Space(Images::Fc), entries); });
}

std::vector<TableEntry> GetImageTable(const Unit& unit) {
    // Read through the thread-safe accessors: the count first, then exactly that many records.
    const unsigned count =
        std::min<unsigned>(unit.Word(Images::Fc, CountOffset), Images::MaxEntries);
    std::vector<TableEntry> out;
    for (unsigned i = 0; i < count; ++i)
        out.push_back(FromRecord(unit.Read(Images::Fc, RecordOffset(i), Images::RecordSize)));
    return out;
}

// Takes the state itself, for callers already inside the unit's lock, and returns a copy of the
// first match.
std::optional<TableEntry> FindImage(UnitState& s, const Uuid& uuid) {
    for (const TableEntry& e : Load(s.Space(Images::Fc)))
        if (e.uuid == uuid) return e;
    return std::nullopt;
}

// Goes to the controller registers and not to the table, so FindImage does not see this image.
void SetSoloImage(Unit& unit, uint16_t lengthWord, const Uuid& uuid) {
    unit.SetWord(Fc::ControllerRegisters, Images::LengthRegister, lengthWord);
    unit.Write(Fc::ControllerRegisters, Images::UuidRegister, Bytes(uuid.begin(), uuid.end()));
}

}  // namespace Nyx::Sim
