/*
 * A sequence entry that refers to a tone buffer by UUID and adds a mode and an index to the base
 * fields. The buffer itself is not kept, so changing it later leaves the entry with the UUID it
 * had at construction.
 */
#include "nyx/data/ToneSequenceEntry.h"

#include "nyx/data/ToneBuffer.h"

namespace Nyx {

struct ToneSequenceEntry::Impl {
    int mode = 0;
    int index = 0;
};

ToneSequenceEntry::ToneSequenceEntry() : p_(std::make_unique<Impl>()) {}

ToneSequenceEntry::ToneSequenceEntry(const ToneBuffer& buffer, int mode, int index)
    // The buffer's present UUID: a buffer changed since it was last asked gets its new one.
    : SequenceEntry(buffer.GetUUID(), 0), p_(std::make_unique<Impl>()) {
    p_->mode = mode;
    p_->index = index;
}

ToneSequenceEntry::ToneSequenceEntry(const SequenceEntry& other)
    : SequenceEntry(other), p_(std::make_unique<Impl>()) {
    // An entry of another kind has no mode or index to give; both then stay 0 and only the base
    // fields are taken over.
    if (const auto* tone = dynamic_cast<const ToneSequenceEntry*>(&other)) {
        *p_ = *tone->p_;
    }
}

ToneSequenceEntry::ToneSequenceEntry(const ToneSequenceEntry& other)
    : SequenceEntry(other), p_(std::make_unique<Impl>(*other.p_)) {}

ToneSequenceEntry& ToneSequenceEntry::operator=(const ToneSequenceEntry& other) {
    if (this != &other) {
        // The base fields live in an Impl of their own, so they need this separate call.
        SequenceEntry::operator=(other);
        *p_ = *other.p_;
    }
    return *this;
}

ToneSequenceEntry::~ToneSequenceEntry() = default;

bool ToneSequenceEntry::operator==(const SequenceEntry& other) const {
    // An entry of another kind is never equal, even when the base fields agree.
    const auto* tone = dynamic_cast<const ToneSequenceEntry*>(&other);
    if (tone == nullptr) return false;
    return BaseFieldsEqual(other) && p_->index == tone->p_->index && p_->mode == tone->p_->mode;
}

int ToneSequenceEntry::GetMode() const {
    return p_->mode;
}
int ToneSequenceEntry::GetIndex() const {
    return p_->index;
}

}  // namespace Nyx
