/*
 * Describes one step of a sequence that plays an image, adding clock, repeat type and image delay
 * to the base entry. The image is named by UUID and not held, so the step does not keep it alive.
 * Constructors fill the base first, then replace those defaults in Impl for which they have
 * values. Further changes go through the mutable references, as the project reader does after
 * building an entry.
 */
#include "nyx/data/ImageSequenceEntry.h"

#include "nyx/data/Image.h"
#include "nyx/data/ImageTableEntry.h"

namespace Nyx {

// These defaults differ from an image's own: the oscillator here starts at 1 kHz, not 100 kHz.
struct ImageSequenceEntry::Impl {
    int rptType = 0;
    Frequency intOsc = kHz(1.0);
    int clkDiv = 1;
    Duration imgDelay{0.0};
};

ImageSequenceEntry::ImageSequenceEntry() : p_(std::make_unique<Impl>()) {}

ImageSequenceEntry::ImageSequenceEntry(const Image& image, const int& repeatType, int repeats)
    // GetUUID renews the UUID of an image changed since it was last asked, so the step never
    // names the image's earlier contents.
    : SequenceEntry(image.GetUUID(), repeats), p_(std::make_unique<Impl>()) {
    p_->rptType = repeatType;
    // The clock is copied, so later changes to the image's clock do not reach this step.
    p_->intOsc = image.GetIntOsc();
    p_->clkDiv = image.GetClkDiv();
}

// A table entry supplies only its UUID here, so the caller gives the clock. The divider stays at
// 1.
ImageSequenceEntry::ImageSequenceEntry(const ImageTableEntry& entry, const Frequency& intOsc,
                                       const int& repeatType, int repeats)
    : SequenceEntry(entry.GetUUID(), repeats), p_(std::make_unique<Impl>()) {
    p_->rptType = repeatType;
    p_->intOsc = intOsc;
}

// Counterpart for a divided clock: the oscillator stays at 1 kHz.
ImageSequenceEntry::ImageSequenceEntry(const ImageTableEntry& entry, int clockDivide,
                                       const int& repeatType, int repeats)
    : SequenceEntry(entry.GetUUID(), repeats), p_(std::make_unique<Impl>()) {
    p_->rptType = repeatType;
    p_->clkDiv = clockDivide;
}

ImageSequenceEntry::ImageSequenceEntry(const SequenceEntry& other)
    : SequenceEntry(other), p_(std::make_unique<Impl>()) {
    // The base reference may stand for another kind of entry. Then the cast gives null and the
    // defaults stay: repeat type 0, 1 kHz, divider 1, no delay.
    if (const auto* image = dynamic_cast<const ImageSequenceEntry*>(&other)) {
        *p_ = *image->p_;
    }
}

// Chosen over the SequenceEntry overload for an exact type, so no cast is needed.
ImageSequenceEntry::ImageSequenceEntry(const ImageSequenceEntry& other)
    : SequenceEntry(other), p_(std::make_unique<Impl>(*other.p_)) {}

ImageSequenceEntry& ImageSequenceEntry::operator=(const ImageSequenceEntry& other) {
    if (this != &other) {
        // The base part and Impl must both be assigned; either alone would pair one step's image
        // with another's clock.
        SequenceEntry::operator=(other);
        *p_ = *other.p_;
    }
    return *this;
}

ImageSequenceEntry::~ImageSequenceEntry() = default;

bool ImageSequenceEntry::operator==(const SequenceEntry& other) const {
    const auto* image = dynamic_cast<const ImageSequenceEntry*>(&other);
    // An entry of another kind is never equal, even if the base fields match.
    if (image == nullptr) return false;
    const Impl& a = *p_;
    const Impl& b = *image->p_;
    // Delay and frequency are compared exactly, with no tolerance: 333.3 kHz differs from the
    // 1000.0 / 3 kHz that the first-layout reader computes.
    return BaseFieldsEqual(other) && a.clkDiv == b.clkDiv &&
           a.imgDelay.count() == b.imgDelay.count() &&
           static_cast<double>(a.intOsc) == static_cast<double>(b.intOsc) &&
           GetRepeats() == other.GetRepeats() && a.rptType == b.rptType;
}

Duration& ImageSequenceEntry::GetImgDelay() {
    return p_->imgDelay;
}
const Duration& ImageSequenceEntry::GetImgDelay() const {
    return p_->imgDelay;
}
int& ImageSequenceEntry::GetClkDiv() {
    return p_->clkDiv;
}
const int& ImageSequenceEntry::GetClkDiv() const {
    return p_->clkDiv;
}
// Writing through this reference changes the step alone, not the image it was built from.
Frequency& ImageSequenceEntry::GetIntOsc() {
    return p_->intOsc;
}
const Frequency& ImageSequenceEntry::GetIntOsc() const {
    return p_->intOsc;
}
int& ImageSequenceEntry::GetRptType() {
    return p_->rptType;
}
const int& ImageSequenceEntry::GetRptType() const {
    return p_->rptType;
}

}  // namespace Nyx
