/*
 * Models the unit's EEPROM targets, the file table stored in the first of them, and the request
 * that runs a file from that table. Host requests arrive through EepromHandler and ExecuteHandler,
 * while tests prepare and inspect the same memory through EepromRead and EepromWrite. The table
 * layout is spelled out in FileTableBytes, ReadFileTable and ExecuteHandler, so a change to it has
 * to be made in all three. A file's contents and its table entry are written separately, by
 * WriteFile and WriteFileTable.
 */
#include "unitsim/Eeprom.h"

#include <algorithm>

#include "unitsim/DdsScript.h"

namespace Nyx::Sim {

namespace {

constexpr std::size_t HeaderSize = 8;
// One flag and type byte, three bytes of address, three of length and eight of name.
constexpr std::size_t EntrySize = 15;
// A full table takes 8 + 33 * 15 = 503 bytes, which fits the 512 that WriteFileTable fills at
// least. A stored count of 255 is read as 33.
constexpr unsigned MaxEntries = 33;

int TargetOf(int fc) {
    for (int t = 0; t < Eeprom::Targets; ++t)
        if (Eeprom::FunctionCodes[t] == fc) return t;
    return -1;
}

// One chunk of one target. A chunk the memory could not take as one access (longer than a
// request payload, across a page, beyond the end) is refused rather than wrapped, so that a
// host that cuts its chunks wrongly fails visibly.
Answer EepromHandler(UnitState& s, const Request& r) {
    const int target = TargetOf(r.fc);
    if (target < 0) return Answer::Refuse();
    const uint32_t address = EepromAddress(r);
    const std::size_t n = r.read ? r.len : r.payload.size();
    // An empty chunk skips the page test, because address + n - 1 would wrap at address 0. The
    // last term compares the pages of the first and last byte, so a chunk starting on a page's
    // last byte may hold one byte.
    const bool fits =
        n <= Eeprom::MaxChunk && address + n <= Eeprom::Sizes[target] &&
        (n == 0 || address / Eeprom::PageSize == (address + n - 1) / Eeprom::PageSize);
    if (!fits) return Answer::Refuse();
    RegisterSpace& space = s.Space(r.fc);
    if (r.read) return Answer::Ack(space.Read(address, n));
    space.Write(address, r.payload);
    return Answer::Ack();
}

// Runs the file in the slot: accepted for a used slot below the stored table's count.
Answer ExecuteHandler(UnitState& s, const Request& r) {
    if (r.read) return Answer::Refuse();
    const Bytes header = s.Space(Eeprom::FunctionCodes[0]).Read(Eeprom::TableAddress, HeaderSize);
    const unsigned count = std::min<unsigned>(header[2], MaxEntries);
    if (r.addr >= count) return Answer::Refuse();
    const Bytes entry = s.Space(Eeprom::FunctionCodes[0])
                            .Read(Eeprom::TableAddress + HeaderSize + EntrySize * r.addr, 1);
    // The low nibble is the type; bit 7 marks the default file and does not matter for running it.
    const uint8_t type = entry[0] & 0x0F;
    if (type != 1 && type != 2 && type != 3 && type != 15) return Answer::Refuse();
    if (type == 3) {
        // The DDS takes the script's writes; what it cannot read it leaves alone, and the run is
        // recorded as unread.
        const Bytes e = s.Space(Eeprom::FunctionCodes[0])
                            .Read(Eeprom::TableAddress + HeaderSize + EntrySize * r.addr, EntrySize);
        const uint32_t address = e[1] | (e[2] << 8) | (e[3] << 16);
        const uint32_t length = e[4] | (e[5] << 8) | (e[6] << 16);
        std::optional<std::vector<DdsWrite>> writes;
        // The first two bytes of a file are the magic that WriteFile puts there, so the script
        // starts at address + 2. A shorter file would make length - 2 wrap; it is not read and
        // counts as unread.
        if (length >= 2)
            writes = DecodeDdsScript(s.Space(Eeprom::FunctionCodes[0]).Read(address + 2, length - 2));
        // The last field tells an unreadable script from one that is merely empty, as both are
        // recorded with no writes. The request is acknowledged either way.
        s.scriptRuns.push_back({r.addr, std::string(e.begin() + 7, e.end()),
                                writes.value_or(std::vector<DdsWrite>{}), writes.has_value()});
    }
    return Answer::Ack();
}

// Low byte first; bits above 24 are dropped.
void Put24(Bytes& out, uint32_t v) {
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

}  // namespace

uint32_t EepromAddress(const Request& r) {
    // The context byte supplies the bits above the 16-bit address field: context 2 with address
    // 0x0100 gives 0x020100.
    return (static_cast<uint32_t>(r.context) << 16) | r.addr;
}

void InstallEeprom(Unit& unit) {
    for (int fc : Eeprom::FunctionCodes) unit.SetHandler(fc, EepromHandler);
    unit.SetHandler(Eeprom::ExecuteFc, ExecuteHandler);
    // Starts the unit with a valid header and a count of 0, so ExecuteHandler refuses every slot
    // until a table with entries is written.
    WriteFileTable(unit, {});
}

Bytes FileTableBytes(uint16_t magic, const std::vector<FileEntry>& entries, uint8_t version,
                     std::optional<uint8_t> count) {
    Bytes out = Le16(magic);
    // An explicit count replaces the real one, so a header can claim more or fewer entries than
    // follow it. Two entries give 8 + 2 * 15 = 38 bytes whatever the count says.
    out.push_back(count.value_or(static_cast<uint8_t>(entries.size())));
    out.push_back(version);
    out.insert(out.end(), 4, 0xFF);
    for (const FileEntry& e : entries) {
        out.push_back(static_cast<uint8_t>((e.type & 0x0F) | (e.isDefault ? 0x80 : 0)));
        Put24(out, e.address);
        Put24(out, e.length);
        // Names are cut to eight characters and shorter ones filled with zero bytes, which keeps
        // entries at a fixed size.
        std::string name = e.name.substr(0, 8);
        name.resize(8, '\0');
        out.insert(out.end(), name.begin(), name.end());
    }
    return out;
}

void WriteFileTable(Unit& unit, const std::vector<FileEntry>& entries) {
    // The whole region, so that no entry of an earlier table is left behind the new count.
    Bytes region = FileTableBytes(unit.Config().synthesiserMagic, entries);
    region.resize(std::max<std::size_t>(region.size(), 512), 0);
    EepromWrite(unit, 0, Eeprom::TableAddress, region);
}

std::vector<FileEntry> ReadFileTable(const Unit& unit) {
    const Bytes header = EepromRead(unit, 0, Eeprom::TableAddress, HeaderSize);
    const unsigned count = std::min<unsigned>(header[2], MaxEntries);
    const Bytes body = EepromRead(unit, 0, Eeprom::TableAddress + HeaderSize, EntrySize * count);
    std::vector<FileEntry> out;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* e = body.data() + EntrySize * i;
        FileEntry f;
        f.type = e[0] & 0x0F;
        f.isDefault = (e[0] & 0x80) != 0;
        f.address = e[1] | (e[2] << 8) | (e[3] << 16);
        f.length = e[4] | (e[5] << 8) | (e[6] << 16);
        // Takes all eight bytes, padding included, so a name read back as "abc" has length 8 and
        // does not equal a plain "abc".
        f.name.assign(reinterpret_cast<const char*>(e + 7), 8);
        out.push_back(f);
    }
    return out;
}

// The magic goes in front of the body, so the table entry's length must count it: a 10-byte script
// needs an entry of length 12.
void WriteFile(Unit& unit, uint32_t address, const Bytes& body) {
    Bytes bytes = Le16(unit.Config().synthesiserMagic);
    bytes.insert(bytes.end(), body.begin(), body.end());
    EepromWrite(unit, 0, address, bytes);
}

std::optional<std::vector<DdsWrite>> StoredScript(const Unit& unit, const std::string& name) {
    // Cut and padded as the table stores names, or the comparison below would fail for short ones.
    std::string want = name.substr(0, 8);
    want.resize(8, '\0');
    for (const FileEntry& e : ReadFileTable(unit)) {
        if (e.type != 3 || e.name != want || e.length < 2) continue;
        // The first matching script decides, even if a later entry has the same name. An empty
        // result can mean no such script or one that does not decode.
        return DecodeDdsScript(EepromRead(unit, 0, e.address + 2, e.length - 2));
    }
    return std::nullopt;
}

std::vector<ScriptRun> ScriptRuns(const Unit& unit) {
    return unit.Inspect([](const UnitState& s) { return s.scriptRuns; });
}

Bytes EepromRead(const Unit& unit, int target, uint32_t address, std::size_t n) {
    return unit.Read(Eeprom::FunctionCodes[target], address, n);
}

void EepromWrite(Unit& unit, int target, uint32_t address, const Bytes& bytes) {
    unit.Write(Eeprom::FunctionCodes[target], address, bytes);
}

// Passes on the low 16 address bits, the part a request carries in its address field: 0x12345
// becomes 0x2345.
Fault AtEepromChunk(Fault f, int target, uint32_t address) {
    return f.At(Eeprom::FunctionCodes[target], static_cast<uint16_t>(address & 0xFFFF));
}

}  // namespace Nyx::Sim
