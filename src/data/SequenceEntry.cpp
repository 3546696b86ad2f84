/*
 * Holds the fields that sequence entries have in common, in an Impl that each object owns, so
 * copies are independent. Derived classes such as ToneSequenceEntry build on its copying and call
 * BaseFieldsEqual from their own comparison. The getters return references into the Impl, valid
 * only as long as the entry lives.
 */
#include "nyx/data/SequenceEntry.h"

namespace Nyx {

struct SequenceEntry::Impl {
    UUID uuid{};
    Duration syncDelay{0.0};
    std::array<MHz, 4> offsets{};
    int repeats = 0;
};

SequenceEntry::SequenceEntry() : p_(std::make_unique<Impl>()) {}

SequenceEntry::SequenceEntry(const UUID& uuid, int repeats) : p_(std::make_unique<Impl>()) {
    p_->uuid = uuid;
    p_->repeats = repeats;
}

SequenceEntry::SequenceEntry(const SequenceEntry& other)
    : p_(std::make_unique<Impl>(*other.p_)) {}

SequenceEntry& SequenceEntry::operator=(const SequenceEntry& other) {
    if (this != &other) *p_ = *other.p_;
    return *this;
}

SequenceEntry::~SequenceEntry() = default;

// The repeat count takes no part, so entries that differ only in it are equal here. Numbers are
// compared exactly, without a tolerance.
bool SequenceEntry::BaseFieldsEqual(const SequenceEntry& other) const {
    for (std::size_t i = 0; i < p_->offsets.size(); ++i) {
        if (static_cast<double>(p_->offsets[i]) != static_cast<double>(other.p_->offsets[i])) {
            return false;
        }
    }
    return p_->syncDelay.count() == other.p_->syncDelay.count() && p_->uuid == other.p_->uuid;
}

Duration& SequenceEntry::GetSyncDelay() {
    return p_->syncDelay;
}
const Duration& SequenceEntry::GetSyncDelay() const {
    return p_->syncDelay;
}

void SequenceEntry::SetFrequencyOffset(const MHz& offset, const RFChannel& channel) {
    if (channel.IsAll()) {
        p_->offsets.fill(offset);
    } else {
        // Channels 1 to 4 map to slots 0 to 3; at() throws for a number outside that range.
        p_->offsets.at(static_cast<int>(channel) - 1) = offset;
    }
}

const MHz& SequenceEntry::GetFrequencyOffset(const RFChannel& channel) const {
    // As an int, all channels reads as channel 1.
    return p_->offsets.at(static_cast<int>(channel) - 1);
}

const SequenceEntry::UUID& SequenceEntry::GetUUID() const {
    return p_->uuid;
}
int& SequenceEntry::GetRepeats() {
    return p_->repeats;
}
const int& SequenceEntry::GetRepeats() const {
    return p_->repeats;
}

}  // namespace Nyx
