/*
 * Holds one image table entry behind a private Impl, filled either from separate values or by
 * decoding a raw byte record. Decoding happens once, in the constructor; the getters then hand out
 * references into the Impl, so these live only as long as the entry. Copies get an Impl of their
 * own, and an entry is compared with an image by UUID alone.
 */
#include "nyx/data/ImageTableEntry.h"

#include <algorithm>

#include "nyx/data/Image.h"

namespace Nyx {

struct ImageTableEntry::Impl {
    int id = -1;
    std::uint32_t address = 0;
    std::uint32_t formatCode = 0;
    std::uint32_t points = 0;
    std::uint32_t byteLength = 0;
    std::array<std::uint8_t, 16> uuid{};
    std::string name;
    std::uint8_t flag = 0;
};

namespace {

std::uint32_t Read32(const std::uint8_t* p) {
    // Lowest byte first: 78 56 34 12 gives 0x12345678. Each byte is widened before its shift,
    // since p[3] << 24 on a promoted int could reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

ImageTableEntry::ImageTableEntry() : p_(std::make_unique<Impl>()) {}

ImageTableEntry::ImageTableEntry(int id, std::uint32_t address, std::uint32_t points,
                                 std::uint32_t byteLength, std::uint32_t formatCode,
                                 std::array<std::uint8_t, 16> uuid, std::string name)
    : p_(std::make_unique<Impl>()) {
    p_->id = id;
    p_->address = address;
    p_->points = points;
    p_->byteLength = byteLength;
    p_->formatCode = formatCode;
    p_->uuid = uuid;
    p_->name = std::move(name);
}

ImageTableEntry::ImageTableEntry(int id, const std::vector<std::uint8_t>& record)
    : p_(std::make_unique<Impl>()) {
    // Set before the length check, so an entry from a short record still carries its id while
    // every other field keeps its default.
    p_->id = id;
    // A short record is a broken reply: taking part of it could pair a real UUID with address 0,
    // and playback would then start at the wrong place.
    if (record.size() < kRecordFixedSize) return;
    const std::uint8_t* r = record.data();
    std::copy(r, r + 16, p_->uuid.begin());
    p_->byteLength = Read32(r + 16);
    p_->points = Read32(r + 20);
    p_->formatCode = Read32(r + 24);
    p_->address = Read32(r + 28);
    p_->flag = r[32];
    // The name has no length field: it is whatever follows the fixed part, and empty when nothing
    // does.
    p_->name.assign(record.begin() + kRecordFixedSize, record.end());
}

ImageTableEntry::ImageTableEntry(const ImageTableEntry& other)
    : p_(std::make_unique<Impl>(*other.p_)) {}

ImageTableEntry& ImageTableEntry::operator=(const ImageTableEntry& other) {
    if (this != &other) *p_ = *other.p_;
    return *this;
}

ImageTableEntry::~ImageTableEntry() = default;

const int& ImageTableEntry::GetId() const {
    return p_->id;
}
const std::uint32_t& ImageTableEntry::GetAddress() const {
    return p_->address;
}
const std::uint32_t& ImageTableEntry::GetPoints() const {
    return p_->points;
}
const std::uint32_t& ImageTableEntry::GetByteLength() const {
    return p_->byteLength;
}
const std::uint32_t& ImageTableEntry::GetFormatCode() const {
    return p_->formatCode;
}
const std::array<std::uint8_t, 16>& ImageTableEntry::GetUUID() const {
    return p_->uuid;
}
const std::string& ImageTableEntry::GetName() const {
    return p_->name;
}

bool ImageTableEntry::Matches(const Image& image) const {
    return p_->uuid == image.GetUUID();
}

}  // namespace Nyx
