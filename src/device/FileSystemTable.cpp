/*
 * Keeps the file table in memory as a fixed row of slots, where type 0 marks a free one. Parse
 * fills it from EEPROM bytes; editors assign entries through operator[] and then call Recount.
 * Searches by name, for a fit or for space stop at the count, while Recount and the search for a
 * free slot look at the whole row. So an edit that fills or frees a slot needs a Recount before
 * the next such search. Copies are deep, which lets callers edit one and drop it on failure.
 */
#include "nyx/device/FileSystemTable.h"

#include <algorithm>
#include <array>

namespace Nyx {

// ---------------------------------------------------------------------------------------------
// FileSystemTableEntry

struct FileSystemTableEntry::Impl {
    std::uint8_t type = 0;
    // Address and length have 32 bits here but 24 in the table's byte form.
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    bool isDefault = false;
    std::string name;
};

FileSystemTableEntry::FileSystemTableEntry() : p_(std::make_unique<Impl>()) {}

FileSystemTableEntry::FileSystemTableEntry(std::uint8_t type, std::uint32_t address,
                                           std::uint32_t length, bool isDefault)
    : FileSystemTableEntry(type, address, length, isDefault, std::string()) {}

FileSystemTableEntry::FileSystemTableEntry(std::uint8_t type, std::uint32_t address,
                                           std::uint32_t length, bool isDefault,
                                           const std::string& name)
    : p_(std::make_unique<Impl>()) {
    // The table byte keeps the type in bits 0-3 and the default flag in bit 7: a wider type
    // would spill into the flag when written.
    p_->type = type & 0x0F;
    p_->address = address;
    p_->length = length;
    p_->isDefault = isDefault;
    p_->name = name;
}

FileSystemTableEntry::FileSystemTableEntry(const FileSystemTableEntry& other)
    : p_(std::make_unique<Impl>(*other.p_)) {}

FileSystemTableEntry& FileSystemTableEntry::operator=(const FileSystemTableEntry& other) {
    // The values are copied into the Impl already owned, so the two entries stay independent.
    if (this != &other) *p_ = *other.p_;
    return *this;
}

FileSystemTableEntry::~FileSystemTableEntry() = default;

std::uint8_t FileSystemTableEntry::GetType() const {
    return p_->type;
}
std::uint32_t FileSystemTableEntry::GetAddress() const {
    return p_->address;
}
std::uint32_t FileSystemTableEntry::GetLength() const {
    return p_->length;
}
bool FileSystemTableEntry::IsDefault() const {
    return p_->isDefault;
}
std::string FileSystemTableEntry::GetName() const {
    return p_->name;
}

// ---------------------------------------------------------------------------------------------
// FileSystemTable

namespace {

constexpr std::size_t kNameSize = 8;

// Names count as equal on their first 8 characters, with zeros filling a shorter one: "longname1"
// and "longname2" both become "longname".
std::string PadName(const std::string& name) {
    std::string padded = name.substr(0, kNameSize);
    padded.resize(kNameSize, '\0');
    return padded;
}

// Low byte first: 0x00, 0x10, 0x01 give 0x011000.
std::uint32_t Read24(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16;
}

// Byte 0 holds type and flag, bytes 1-3 the address, 4-6 the length and 7-14 the name.
FileSystemTableEntry ParseEntry(const std::uint8_t* e) {
    const std::uint8_t low = e[0] & 0x0F;
    // Any other type is read as 0, which frees the slot: 0x8F gives a default file of type 15,
    // while 0x85 gives no file.
    const std::uint8_t type = (low == 1 || low == 2 || low == 3 || low == 15) ? low : 0;
    const bool isDefault = (e[0] & 0x80) != 0;

    // The unit may hold anything here; keep the name printable and exactly 8 characters long.
    std::string name(kNameSize, '\0');
    // Stops at the first zero; the rest of the name is already zero, so bytes after the terminator
    // do not get in.
    for (std::size_t i = 0; i < kNameSize; ++i) {
        const std::uint8_t c = e[7 + i];
        if (c == 0) break;
        name[i] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : ' ';
    }
    return FileSystemTableEntry(type, Read24(e + 1), Read24(e + 4), isDefault, name);
}

// Byte range [first, last] of a slot or entry, in 64 bits so that no sum wraps.
struct Range {
    std::int64_t first;
    std::int64_t last;
};

// The last byte is included: address 1000 with length 10 gives 1000 to 1009. A length of 0 would
// give a last byte before the first.
Range RangeOf(const FileSystemTableEntry& e) {
    return {
        static_cast<std::int64_t>(e.GetAddress()),
        static_cast<std::int64_t>(e.GetAddress()) + static_cast<std::int64_t>(e.GetLength()) - 1};
}

// Neighbours do not overlap: 1000-1009 and 1010-1019 may lie side by side.
bool Overlaps(const Range& a, const Range& b) {
    return a.last >= b.first && a.first <= b.last;
}

}  // namespace

struct FileSystemTable::Impl {
    FileSystemTableEntry empty;
    // Set by a successful Parse and carried along by copies; a table filled by hand stays invalid.
    bool valid = false;
    // One past the last slot in use, not the number of files, as gaps are counted too.
    std::uint8_t count = 0;
    std::uint8_t version = 0;
    std::array<FileSystemTableEntry, kSlots> slots;

    unsigned UsedBound() const { return std::min<unsigned>(count, kSlots); }
};

FileSystemTable::FileSystemTable() : p_(std::make_unique<Impl>()) {}

FileSystemTable::FileSystemTable(const FileSystemTable& other)
    : p_(std::make_unique<Impl>(*other.p_)) {}

FileSystemTable& FileSystemTable::operator=(const FileSystemTable& other) {
    if (this != &other) *p_ = *other.p_;
    return *this;
}

FileSystemTable::~FileSystemTable() = default;

// Gives write access to the slot itself, but storing through it does not adjust the count.
FileSystemTableEntry& FileSystemTable::operator[](unsigned index) {
    if (index < kSlots) return p_->slots[index];
    // Whatever a caller wrote through an earlier out-of-range reference is forgotten.
    p_->empty = FileSystemTableEntry();
    return p_->empty;
}

const FileSystemTableEntry& FileSystemTable::operator[](unsigned index) const {
    return index < kSlots ? p_->slots[index] : p_->empty;
}

bool FileSystemTable::IsValid() const {
    return p_->valid;
}

std::uint8_t FileSystemTable::GetCount() const {
    return p_->count;
}

bool FileSystemTable::Parse(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < kHeaderSize) return false;
    const std::uint8_t count = std::min<std::uint8_t>(bytes[2], kSlots);
    const std::uint8_t version = bytes[3];
    // For a version other than 0, 1 or 255 the count and version are still taken over, but the
    // slots and the valid flag stay as they were.
    if (!(version <= 1 || version == 255)) {
        p_->count = count;
        p_->version = version;
        return false;
    }
    // Tested before any member changes, so input too short for its count leaves the table
    // untouched. The count was capped at the number of slots above, which also bounds the loop.
    if (bytes.size() < kHeaderSize + kEntrySize * count) return false;

    p_->count = count;
    p_->version = version;
    for (unsigned i = 0; i < count; ++i)
        p_->slots[i] = ParseEntry(bytes.data() + kHeaderSize + kEntrySize * i);
    p_->valid = true;
    return true;
}

// Slots 0 and 4 in use give 5, an empty table gives 0. The gap has to count because entries are
// written in one run from slot 0.
void FileSystemTable::Recount() {
    std::uint8_t count = 0;
    for (unsigned i = 0; i < kSlots; ++i)
        if (p_->slots[i].GetType() != 0) count = static_cast<std::uint8_t>(i + 1);
    p_->count = count;
}

// With duplicate names the lowest slot is returned.
int FileSystemTable::FindByName(const std::string& name) const {
    const std::string wanted = PadName(name);
    for (unsigned i = 0; i < p_->UsedBound(); ++i)
        if (PadName(p_->slots[i].GetName()) == wanted) return static_cast<int>(i);
    return -1;
}

// An entry that is already in the table overlaps itself, so its slot must be emptied before it is
// tested again. A length of 0 never fits.
bool FileSystemTable::Fits(const FileSystemTableEntry& entry) const {
    if (entry.GetLength() == 0) return false;
    const Range wanted = RangeOf(entry);
    if (wanted.first < kFirstFileAddress || wanted.last > kLastFileAddress) return false;
    for (unsigned i = 0; i < p_->UsedBound(); ++i) {
        const FileSystemTableEntry& slot = p_->slots[i];
        if (slot.GetType() != 0 && Overlaps(RangeOf(slot), wanted)) return false;
    }
    return true;
}

// Looks beyond the count, because the next free slot often lies just there: with slots 0 to 2 in
// use it is 3. A full table gives -1.
int FileSystemTable::FirstFreeSlot() const {
    for (unsigned i = 0; i < kSlots; ++i)
        if (p_->slots[i].GetType() == 0) return static_cast<int>(i);
    return -1;
}

bool FileSystemTable::FindSpace(std::uint32_t& address, std::uint32_t size) const {
    Range candidate{kFirstFileAddress, std::int64_t{kFirstFileAddress} + size - 1};
    // The candidate only moves forward, past each file it meets; rescanning from slot 0 after a
    // move catches a file in a lower slot that lies further on.
    for (unsigned i = 0; i < p_->UsedBound();) {
        const FileSystemTableEntry& slot = p_->slots[i];
        const Range used = RangeOf(slot);
        if (slot.GetType() != 0 && Overlaps(used, candidate)) {
            // Say the candidate is 1000-1049, slot 0 holds 1100-1199 and slot 1 holds 1000-1099.
            // Slot 0 is clear, slot 1 moves the candidate to 1100, and the rescan finds slot 0 in
            // the way and moves it to 1200. Each move goes past the old start, so the loop ends,
            // and the result is the lowest place that fits.
            candidate.first = used.last + 1;
            candidate.last = candidate.first + size - 1;
            i = 0;
        } else {
            ++i;
        }
    }
    // The upper limit is tested once the candidate has settled; on failure the caller's address is
    // not touched.
    if (candidate.last > kLastFileAddress) return false;
    address = static_cast<std::uint32_t>(candidate.first);
    return true;
}

}  // namespace Nyx
