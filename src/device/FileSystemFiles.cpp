/*
 * Stores a file in the unit's EEPROM and reads it back; it lies there as a two-byte magic number
 * followed by its body. Writing tests the place against the held table, sends magic number and
 * body, and then passes an edited table copy to FileSystemTableWriter, so the table does not name
 * the file until its bytes were answered. Reading takes address and length from the held table and
 * compares the stored magic number with the unit's before it delivers a body. The user-file
 * classes wrap these two, and the user writer picks its address at construction.
 */
#include <string>
#include <utility>

#include "device/EepromSession.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/device/FileSystemManager.h"
#include "nyx/device/FileSystemReader.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/device/FileSystemTableWriter.h"
#include "nyx/device/FileSystemWriter.h"
#include "nyx/device/UserFileReader.h"
#include "nyx/device/UserFileWriter.h"

namespace Nyx {

namespace {

// An entry's length counts these bytes too: a length of 10 means a body of 8.
constexpr uint32_t kMagicSize = 2;
constexpr uint8_t kUserFileType = 15;
constexpr auto kPoll = std::chrono::microseconds(100);

}  // namespace

// ---------------------------------------------------------------------------------------------

struct FileSystemWriter::Impl {
    // Entry and body are copied, so the caller may change its own after construction; the system
    // is held by reference and must outlive the writer.
    Impl(NyxSystem& s, const FileSystemTableEntry& e, const std::vector<uint8_t>& b)
        : system(s), entry(e), body(b), session(s, kPoll) {}
    NyxSystem& system;
    FileSystemTableEntry entry;
    std::vector<uint8_t> body;
    EepromSession session;
};

FileSystemWriter::FileSystemWriter(NyxSystem& system, const FileSystemTableEntry& entry,
                                   const std::vector<uint8_t>& body)
    : p_(std::make_unique<Impl>(system, entry, body)) {}

FileSystemWriter::~FileSystemWriter() = default;

int FileSystemWriter::Write() {
    constexpr const char* kCall = "FileSystemWriter::Write";
    if (!p_->system.GetSynthesiser().IsValid())
        return FileSystemNoSlot(kCall, "no identified synthesiser");
    // The whole file as it will lie in the EEPROM: magic number and body. The fit test then
    // keeps it off every other file and inside the file area, whatever length the caller's
    // entry claimed.
    if (p_->body.size() > FileSystemTable::kLastFileAddress)
        return FileSystemNoSlot(kCall, "the file is larger than the file area");
    const FileSystemTableEntry& given = p_->entry;
    // The length is taken from the body, not from the given entry: 100 body bytes make 102. An
    // empty body makes 2, which is still a file, consisting of its magic number alone.
    const FileSystemTableEntry file(given.GetType(), given.GetAddress(),
                                    static_cast<uint32_t>(p_->body.size()) + kMagicSize,
                                    given.IsDefault(), given.GetName());
    // Edits go to a copy, so a return before the table is written leaves the held table as it was.
    FileSystemTable table = p_->system.GetSynthesiser().GetFST();
    if (!table.Fits(file))
        return FileSystemNoSlot(kCall, "the file does not fit at its address in the file area");
    // Found before anything is sent, so a full table is refused without touching the EEPROM.
    const int slot = table.FirstFreeSlot();
    if (slot < 0) return FileSystemNoSlot(kCall, "the file table has no free slot");

    const auto magic = ReadSynthesiserMagicValue(p_->system, kCall);
    if (!magic) return -1;
    // Low byte first, as the reader joins them: 0x1234 is stored as 0x34, 0x12.
    const std::vector<uint8_t> head = {static_cast<uint8_t>(*magic & 0xFF),
                                       static_cast<uint8_t>(*magic >> 8)};
    // Both transfers come before the table. If one fails, the slot stays free in the held and the
    // stored table, whatever bytes had already reached the address.
    if (!p_->session.Write(file.GetAddress(), head)) return -1;
    if (!p_->session.Write(file.GetAddress() + kMagicSize, p_->body)) return -1;

    table[static_cast<unsigned>(slot)] = file;
    // The table is written only up to its count. With slots 0 to 2 in use the new file takes slot
    // 3, and without the recount from 3 to 4 its entry would be left out.
    table.Recount();
    if (!FileSystemTableWriter(p_->system, table).Write()) return -1;
    return slot;
}

// ---------------------------------------------------------------------------------------------

struct FileSystemReader::Impl {
    Impl(NyxSystem& s, int i, std::string n = {})
        : system(s), index(i), unknown(std::move(n)), session(s, kPoll) {}
    NyxSystem& system;
    int index;
    // The name asked for when no file has it, for the read's log line.
    std::string unknown;
    EepromSession session;
};

FileSystemReader::FileSystemReader(NyxSystem& system, int index)
    : p_(std::make_unique<Impl>(system, index)) {}

// The name is looked up once, here. What is kept is the slot number, so Read uses whatever entry
// that slot holds when it is called.
FileSystemReader::FileSystemReader(NyxSystem& system, const std::string& name) {
    const int index =
        system.GetSynthesiser().IsValid() ? system.GetSynthesiser().GetFST().FindByName(name) : 0;
    p_ = std::make_unique<Impl>(system, index, index < 0 ? name : std::string());
}

FileSystemReader::~FileSystemReader() = default;

bool FileSystemReader::Read(std::vector<uint8_t>& body) {
    constexpr const char* kCall = "FileSystemReader::Read";
    if (!p_->system.GetSynthesiser().IsValid())
        return FileSystemFailed(kCall, "no identified synthesiser");
    // Tested before the index is cast to unsigned. The -1 of a failed name search ends here, and
    // the kept name goes into the log line.
    if (p_->index < 0 || p_->index >= static_cast<int>(FileSystemTable::kSlots))
        return FileSystemFailed(kCall, p_->unknown.empty() ? "the slot is out of range"
                                                           : "no file is named \"" + p_->unknown + "\"");
    // A copy: the held table may be replaced while the file is read.
    const FileSystemTableEntry entry =
        p_->system.GetSynthesiser().GetFST()[static_cast<unsigned>(p_->index)];
    // A file holds at least its magic number; a shorter length is a damaged entry.
    if (entry.GetType() == 0)
        return FileSystemFailed(kCall, "slot " + std::to_string(p_->index) + " holds no file");
    // Also guards the subtraction below: a length of 1 less 2 would wrap to 4294967295.
    if (entry.GetLength() < kMagicSize)
        return FileSystemFailed(kCall, "the file's entry is shorter than a magic number");
    const auto magic = ReadSynthesiserMagicValue(p_->system, kCall);
    if (!magic) return false;

    const auto head = p_->session.Read(entry.GetAddress(), kMagicSize);
    if (!head) return false;
    if (static_cast<uint16_t>((*head)[0] | ((*head)[1] << 8)) != *magic)
        return FileSystemFailed(kCall, "the file does not begin with the unit's magic number");

    // Cleared only after the checks: an earlier failure leaves the caller's vector untouched, a
    // failed body read leaves it empty. An entry of length 2 asks for 0 bytes, which the session
    // answers with an empty vector without sending, so the read succeeds.
    body.clear();
    const auto bytes =
        p_->session.Read(entry.GetAddress() + kMagicSize, entry.GetLength() - kMagicSize);
    if (!bytes) return false;
    body = *bytes;
    return true;
}

// ---------------------------------------------------------------------------------------------

struct UserFileReader::Impl {
    // One template serves both constructors; the type of the slot argument selects the reader's
    // overload for a number or a name.
    template <class Slot>
    Impl(NyxSystem& s, const Slot& slot) : reader(s, slot) {}
    FileSystemReader reader;
};

UserFileReader::UserFileReader(NyxSystem& system, int index)
    : p_(std::make_unique<Impl>(system, index)) {}

UserFileReader::UserFileReader(NyxSystem& system, const std::string& name)
    : p_(std::make_unique<Impl>(system, name)) {}

UserFileReader::~UserFileReader() = default;

// Log lines for a failure here name FileSystemReader::Read, since the call is passed straight on.
bool UserFileReader::Read(std::vector<uint8_t>& body) {
    return p_->reader.Read(body);
}

// ---------------------------------------------------------------------------------------------

struct UserFileWriter::Impl {
    // The entry's length leaves out the magic number; that does no harm because
    // FileSystemWriter::Write works the length out again from the body.
    Impl(NyxSystem& s, const std::vector<uint8_t>& b, const std::string& n, bool found,
         uint32_t address)
        : body(b),
          name(n),
          spaceFound(found),
          writer(s,
                 FileSystemTableEntry(kUserFileType, address, static_cast<uint32_t>(b.size()),
                                      false, n),
                 b) {}
    std::vector<uint8_t> body;
    std::string name;
    // When false, the address in the writer's entry is a mere 0 and must not be used, so Write
    // tests this first.
    bool spaceFound;
    FileSystemWriter writer;
};

namespace {
// Carries both results of one search, so that flag and address reach Impl together.
struct Space {
    bool found = false;
    uint32_t address = 0;
};

Space FindUserSpace(NyxSystem& system, const std::vector<uint8_t>& body) {
    Space s;
    s.found = FileSystemManager(system).FindSpace(s.address, body);
    return s;
}
}  // namespace

// The address comes from the table held now. FileSystemWriter::Write tests the fit again against
// the table held then, so a place taken in between is refused rather than overwritten.
UserFileWriter::UserFileWriter(NyxSystem& system, const std::vector<uint8_t>& body,
                               const std::string& name) {
    const Space space = FindUserSpace(system, body);
    p_ = std::make_unique<Impl>(system, body, name, space.found, space.address);
}

UserFileWriter::~UserFileWriter() = default;

int UserFileWriter::Write() {
    if (!p_->spaceFound)
        return FileSystemNoSlot("UserFileWriter::Write", "no room in the file area for the file");
    return p_->writer.Write();
}

}  // namespace Nyx
