/*
 * Stores one compensation setting (amplitude, phase, a digital word and an analogue level) and a
 * second type that pairs such a setting with a frequency. Both keep their fields in a
 * heap-allocated Impl held by a unique_ptr, and copying duplicates that Impl, so changing a copy
 * never reaches its source. Equality of the pair is built on equality of the point.
 */
#include "nyx/data/CompensationPoint.h"

namespace Nyx {

struct CompensationPoint::Impl {
    Percent amplitude;
    Degrees phase;
    std::uint32_t sync_dig = 0;
    double sync_anlg = 0.0;
};

CompensationPoint::CompensationPoint(Percent amplitude, Degrees phase, std::uint32_t sync_dig,
                                     double sync_anlg)
    : p_(std::make_unique<Impl>(Impl{amplitude, phase, sync_dig, sync_anlg})) {}

CompensationPoint::CompensationPoint(const CompensationPoint& other)
    : p_(std::make_unique<Impl>(*other.p_)) {}

CompensationPoint& CompensationPoint::operator=(const CompensationPoint& other) {
    // Copies into the existing Impl instead of allocating a new one.
    if (this != &other) *p_ = *other.p_;
    return *this;
}

// Defaulted here because unique_ptr can delete Impl only where Impl is a complete type.
CompensationPoint::~CompensationPoint() = default;

// The comparison is exact, with no tolerance, so a NaN field makes a point unequal even to itself.
bool CompensationPoint::operator==(const CompensationPoint& other) const {
    return static_cast<double>(p_->amplitude) == static_cast<double>(other.p_->amplitude) &&
           static_cast<double>(p_->phase) == static_cast<double>(other.p_->phase) &&
           p_->sync_anlg == other.p_->sync_anlg && p_->sync_dig == other.p_->sync_dig;
}

void CompensationPoint::SetAmplitude(const Percent& amplitude) {
    p_->amplitude = amplitude;
}
Percent CompensationPoint::GetAmplitude() const {
    return p_->amplitude;
}
void CompensationPoint::SetPhase(const Degrees& phase) {
    p_->phase = phase;
}
Degrees CompensationPoint::GetPhase() const {
    return p_->phase;
}
void CompensationPoint::SetSyncDig(std::uint32_t value) {
    p_->sync_dig = value;
}
std::uint32_t CompensationPoint::GetSyncDig() const {
    return p_->sync_dig;
}

void CompensationPoint::SetSyncAnlg(double value) {
    // The unit holds the value as a float; keeping that precision here makes a table read back
    // from a file or the unit compare equal to the one written.
    // Clamping first keeps the float conversion in range; rounding never leaves 0 to 1.
    if (value > 1.0) value = 1.0;
    if (value < 0.0) value = 0.0;
    // For example 0.1 is stored as about 0.10000000149, the nearest float widened back to double,
    // so GetSyncAnlg need not return exactly what was passed in.
    p_->sync_anlg = static_cast<double>(static_cast<float>(value));
}

double CompensationPoint::GetSyncAnlg() const {
    return p_->sync_anlg;
}

struct CompensationPointSpecification::Impl {
    CompensationPoint point;
    MHz frequency;
};

CompensationPointSpecification::CompensationPointSpecification(const CompensationPoint& point,
                                                               const MHz& frequency)
    : p_(std::make_unique<Impl>(Impl{point, frequency})) {}

CompensationPointSpecification::CompensationPointSpecification(
    const CompensationPointSpecification& other)
    : p_(std::make_unique<Impl>(*other.p_)) {}

CompensationPointSpecification& CompensationPointSpecification::operator=(
    const CompensationPointSpecification& other) {
    // The nested point is copied by its own assignment into its own Impl, so a reference obtained
    // earlier from GetPoint stays valid and shows the new values.
    if (this != &other) *p_ = *other.p_;
    return *this;
}

CompensationPointSpecification::~CompensationPointSpecification() = default;

bool CompensationPointSpecification::operator==(const CompensationPointSpecification& other) const {
    return static_cast<double>(p_->frequency) == static_cast<double>(other.p_->frequency) &&
           p_->point == other.p_->point;
}

void CompensationPointSpecification::SetFrequency(const MHz& frequency) {
    p_->frequency = frequency;
}
MHz CompensationPointSpecification::GetFrequency() const {
    return p_->frequency;
}
void CompensationPointSpecification::SetPoint(const CompensationPoint& point) {
    p_->point = point;
}
// The reference points into this object's Impl: it must not outlive the specification, and a later
// SetPoint changes what it shows.
const CompensationPoint& CompensationPointSpecification::GetPoint() const {
    return p_->point;
}

}  // namespace Nyx
