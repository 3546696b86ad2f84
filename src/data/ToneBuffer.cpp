/*
 * Keeps a fixed-size array of points together with a name and a UUID that follows changes.
 * Writable indexing marks the identity as changed, and GetUUID renews a stale UUID when it is next
 * asked for. Copies take over name, UUID and points but own their storage.
 */
#include "nyx/data/ToneBuffer.h"

#include <stdexcept>

#include "nyx/types/TrackedIdentity.h"

namespace Nyx {

struct ToneBuffer::Impl {
    // The same identity rule as the tracked collections: GetUUID is const to its callers but
    // renews a stale UUID. The name lives in the identity too.
    mutable detail::TrackedIdentity id;
    std::array<ImagePoint, kSize> entries;
};

namespace {

void CheckIndex(std::size_t index) {
    // kSize itself is already out of range, as the entries run from 0 to kSize - 1.
    if (index >= ToneBuffer::kSize) {
        throw std::out_of_range("ToneBuffer: index " + std::to_string(index) + " beyond 255");
    }
}

}  // namespace

ToneBuffer::ToneBuffer(const std::string& name) : p_(std::make_unique<Impl>()) {
    p_->id.name = name;
}

ToneBuffer::ToneBuffer(const ImagePoint& fill, const std::string& name) : ToneBuffer(name) {
    p_->entries.fill(fill);
}

ToneBuffer::ToneBuffer(const ToneBuffer& other) : p_(std::make_unique<Impl>()) {
    // Copied field by field and not as a whole identity, so the source's changed mark does not
    // come along.
    p_->id.name = other.p_->id.name;
    p_->id.uuid = other.p_->id.uuid;
    p_->entries = other.p_->entries;
}

ToneBuffer& ToneBuffer::operator=(const ToneBuffer& other) {
    if (this != &other) {
        // The target's changed mark stays, as for the tracked collections.
        p_->id.name = other.p_->id.name;
        p_->id.uuid = other.p_->id.uuid;
        p_->entries = other.p_->entries;
    }
    return *this;
}

ToneBuffer::~ToneBuffer() = default;

ImagePoint& ToneBuffer::operator[](std::size_t index) {
    // The returned reference can be written through later, unseen by the buffer, so asking for it
    // already counts as a change.
    p_->id.Touch();
    CheckIndex(index);
    return p_->entries[index];
}

const ImagePoint& ToneBuffer::operator[](std::size_t index) const {
    CheckIndex(index);
    return p_->entries[index];
}

ToneBuffer::iterator ToneBuffer::begin() {
    return p_->entries.begin();
}
ToneBuffer::iterator ToneBuffer::end() {
    return p_->entries.end();
}
ToneBuffer::const_iterator ToneBuffer::begin() const {
    return p_->entries.cbegin();
}
ToneBuffer::const_iterator ToneBuffer::end() const {
    return p_->entries.cend();
}
ToneBuffer::const_iterator ToneBuffer::cbegin() const {
    return p_->entries.cbegin();
}
ToneBuffer::const_iterator ToneBuffer::cend() const {
    return p_->entries.cend();
}

std::string& ToneBuffer::Name() {
    return p_->id.name;
}
const std::string& ToneBuffer::Name() const {
    return p_->id.name;
}

std::array<std::uint8_t, 16> ToneBuffer::GetUUID() const {
    // The refresh has to come first, or the bytes returned could belong to the contents before the
    // last change.
    p_->id.RefreshUuid();
    return p_->id.UuidBytes();
}

bool ToneBuffer::operator==(const ToneBuffer& other) const {
    // The UUID is left out: two buffers with the same name and points are equal whatever their
    // UUIDs.
    return p_->id.name == other.p_->id.name && p_->entries == other.p_->entries;
}

}  // namespace Nyx
