/*
 * Carries the file table between the unit's EEPROM and memory, and prints it. Reader and writer
 * both fetch the unit's magic number first: the reader accepts the stored bytes only if they begin
 * with it, and the writer puts it in front of what it sends. Reading returns a separate table and
 * leaves the system's own alone, while a successful write replaces it. The viewer looks at the
 * held table on each call and sends nothing, so it shows a written table at once.
 */
#include <algorithm>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "device/EepromSession.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/device/FileSystemTableReader.h"
#include "nyx/device/FileSystemTableViewer.h"
#include "nyx/device/FileSystemTableWriter.h"

namespace Nyx {

namespace {

constexpr uint32_t kTableAddress = 512;
// The reader fetches the whole region in one go, because the number of entries is known only from
// the bytes themselves.
constexpr uint32_t kTableRegion = 512;
// Written whatever version the table was parsed with.
constexpr uint8_t kWrittenVersion = 1;
constexpr std::size_t kNameSize = 8;

// Low byte first: 0x012345 becomes 0x45, 0x23, 0x01. Bits above the 24th are dropped.
void Put24(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 16) & 0xFF));
}

// Must match what FileSystemTable::Parse expects: magic number, count, version, four filler bytes,
// then 15 bytes for each slot. With a two-byte magic number and a count of 3 that is 8 + 45 = 53
// bytes.
std::vector<uint8_t> TableBytes(const std::vector<uint8_t>& magic, const FileSystemTable& table) {
    const unsigned count = std::min<unsigned>(table.GetCount(), FileSystemTable::kSlots);
    std::vector<uint8_t> out(magic);
    out.reserve(FileSystemTable::kHeaderSize + FileSystemTable::kEntrySize * count);
    out.push_back(static_cast<uint8_t>(count));
    out.push_back(kWrittenVersion);
    out.insert(out.end(), 4, 0xFF);
    // Free slots below the count are written too, as type 0, so that later files keep their slot
    // numbers.
    for (unsigned i = 0; i < count; ++i) {
        const FileSystemTableEntry& e = table[i];
        // A default file of type 2 gives 0x82, and bits 4 to 6 stay zero.
        out.push_back(static_cast<uint8_t>((e.GetType() & 0x0F) | (e.IsDefault() ? 0x80 : 0x00)));
        Put24(out, e.GetAddress());
        Put24(out, e.GetLength());
        // Cut or filled to exactly 8 bytes; any other length would shift the entries that follow.
        std::string name = e.GetName().substr(0, kNameSize);
        name.resize(kNameSize, '\0');
        out.insert(out.end(), name.begin(), name.end());
    }
    return out;
}

// The reader waits for the EEPROM in 5 ms steps; the writer keeps a close eye on it.
constexpr auto kReaderPoll = std::chrono::microseconds(5000);
constexpr auto kWriterPoll = std::chrono::microseconds(100);

}  // namespace

// ---------------------------------------------------------------------------------------------

struct FileSystemTableReader::Impl {
    Impl(NyxSystem& s) : system(s), session(s, kReaderPoll) {}
    NyxSystem& system;
    EepromSession session;
};

FileSystemTableReader::FileSystemTableReader(NyxSystem& system)
    : p_(std::make_unique<Impl>(system)) {}

FileSystemTableReader::~FileSystemTableReader() = default;

// Every failure gives a table whose IsValid is false, which is how the caller recognises it.
FileSystemTable FileSystemTableReader::Read() {
    if (!p_->system.GetSynthesiser().IsValid()) return FileSystemTable();
    const auto magic = ReadSynthesiserMagic(p_->system, "FileSystemTableReader::Read");
    if (!magic) return FileSystemTable();
    const auto bytes = p_->session.Read(kTableAddress, kTableRegion);
    // The size is tested first, so the comparison cannot run past the end of the bytes. A region
    // that begins otherwise is not taken as a table.
    if (!bytes || bytes->size() < magic->size() ||
        !std::equal(magic->begin(), magic->end(), bytes->begin())) {
        return FileSystemTable();
    }
    FileSystemTable table;
    // A failed Parse may have set count and version already, so a fresh table is returned instead
    // of this one.
    if (!table.Parse(*bytes)) return FileSystemTable();
    return table;
}

// ---------------------------------------------------------------------------------------------

struct FileSystemTableWriter::Impl {
    Impl(NyxSystem& s, const FileSystemTable& t) : system(s), table(t), session(s, kWriterPoll) {}
    NyxSystem& system;
    // A copy, so what is sent and what the system holds afterwards are the same table, even if the
    // caller changes its own.
    FileSystemTable table;
    EepromSession session;
};

FileSystemTableWriter::FileSystemTableWriter(NyxSystem& system, const FileSystemTable& table)
    : p_(std::make_unique<Impl>(system, table)) {}

FileSystemTableWriter::~FileSystemTableWriter() = default;

bool FileSystemTableWriter::Write() {
    const NyxSynthesiser& current = p_->system.GetSynthesiser();
    constexpr const char* kCall = "FileSystemTableWriter::Write";
    if (!current.IsValid()) return FileSystemFailed(kCall, "no identified synthesiser");
    const auto magic = ReadSynthesiserMagic(p_->system, kCall);
    if (!magic) return false;
    // Comes before the held table is replaced, so a failed write leaves that one in place. Bytes
    // beyond the last counted entry are not overwritten; Parse stops at the count and ignores
    // them.
    if (!p_->session.Write(kTableAddress, TableBytes(*magic, p_->table))) return false;

    const auto option = current.GetOption();
    // A new synthesiser is built around the written table with its other properties carried over.
    // The option is copied into an object of its own, or left null if there is none.
    p_->system.SetSynthesiser(NyxSynthesiser(
        current.GetModel(), current.GetDescription(), current.GetCapabilities(),
        current.GetVersion(), p_->table,
        option ? std::make_shared<NyxOption>(*option) : std::shared_ptr<NyxOption>()));
    return true;
}

// ---------------------------------------------------------------------------------------------

FileSystemTableViewer::FileSystemTableViewer(const NyxSystem& system) : system_(system) {}

bool FileSystemTableViewer::IsValid() const {
    return system_.GetSynthesiser().GetFST().IsValid();
}

int FileSystemTableViewer::GetCount() const {
    return system_.GetSynthesiser().GetFST().GetCount();
}

// Returns a copy, so changing it does not alter the held table. An index out of range gives an
// empty entry of type 0.
FileSystemTableEntry FileSystemTableViewer::GetEntry(int index) const {
    if (index < 0 || index >= static_cast<int>(FileSystemTable::kSlots))
        return FileSystemTableEntry();
    return system_.GetSynthesiser().GetFST()[static_cast<unsigned>(index)];
}

std::ostream& operator<<(std::ostream& os, const FileSystemTableViewer& viewer) {
    const FileSystemTable& table = viewer.system_.GetSynthesiser().GetFST();
    const unsigned count = std::min<unsigned>(table.GetCount(), FileSystemTable::kSlots);
    // Formatted apart, so that the caller's stream keeps its flags and fill.
    std::ostringstream s;
    for (unsigned i = 0; i < count; ++i) {
        const FileSystemTableEntry& e = table[i];
        // The zero fill set for the address still applies to the length. A default file of type 1
        // in slot 3 at 4096 with 256 bytes starts "FST[03]* : Type  1 Addr: 0x01000 Len: 000256".
        s << "FST[" << std::setfill('0') << std::setw(2) << std::dec << i << "]"
          << (e.IsDefault() ? "*" : " ") << " : Type " << std::setfill(' ') << std::setw(2)
          << static_cast<unsigned>(e.GetType()) << " Addr: 0x" << std::setfill('0') << std::setw(5)
          << std::hex << std::nouppercase << e.GetAddress() << " Len: " << std::dec << std::setw(6)
          << e.GetLength() << " Name: " << e.GetName() << '\n';
    }
    return os << s.str();
}

}  // namespace Nyx
