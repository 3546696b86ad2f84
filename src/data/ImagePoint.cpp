/*
 * Holds one point of an image: a FAP for each of four RF channels, two analogue sync levels and a
 * digital sync word. The shorter constructors all lead to the one that takes every value. Setters
 * and mutable references reach the same storage, but only the analogue setter limits what is
 * stored.
 */
#include "nyx/data/ImagePoint.h"

namespace Nyx {

ImagePoint::ImagePoint() : ImagePoint(FAP()) {}

ImagePoint::ImagePoint(FAP all) : ImagePoint(all, all, all, all) {}

ImagePoint::ImagePoint(FAP ch1, FAP ch2, FAP ch3, FAP ch4)
    : ImagePoint(ch1, ch2, ch3, ch4, 0.0f, 0.0f, 0) {}

// The single level a is used for both analogue outputs.
ImagePoint::ImagePoint(FAP all, float a, std::uint32_t d)
    : ImagePoint(all, all, all, all, a, a, d) {}

// The analogue levels are stored as given, without the limits SetSyncAnlg applies.
ImagePoint::ImagePoint(FAP ch1, FAP ch2, FAP ch3, FAP ch4, float a1, float a2, std::uint32_t d)
    : fap_{ch1, ch2, ch3, ch4}, syncAnlg_{a1, a2}, syncDig_(d) {}

// RFChannel reads as 1 to 4 (all channels as 1), so the index is always in range.
FAP& ImagePoint::GetFAP(RFChannel channel) {
    return fap_.at(static_cast<int>(channel) - 1);
}

const FAP& ImagePoint::GetFAP(RFChannel channel) const {
    return fap_.at(static_cast<int>(channel) - 1);
}

void ImagePoint::SetFAP(RFChannel channel, const FAP& fap) {
    // "All" must be caught first: as an index it reads as 1 and would set the first channel alone.
    if (channel.IsAll())
        SetAllFAP(fap);
    else
        fap_.at(static_cast<int>(channel) - 1) = fap;
}

void ImagePoint::SetAllFAP(const FAP& fap) {
    fap_.fill(fap);
}

float& ImagePoint::GetSyncAnlg(int index) {
    // Only the lowest bit counts, so any index is in range: 2 gives 0 and -1 gives 1.
    return syncAnlg_[static_cast<unsigned>(index) & 1u];
}

const float& ImagePoint::GetSyncAnlg(int index) const {
    return syncAnlg_[static_cast<unsigned>(index) & 1u];
}

void ImagePoint::SetSyncAnlg(unsigned index, const float& value) {
    // Levels are held to 0 to 1: 1.5 is stored as 1 and -0.2 as 0. A NaN fails both comparisons
    // and is stored as it is.
    float v = value;
    if (value > 1.0f)
        v = 1.0f;
    else if (value < 0.0f)
        v = 0.0f;
    syncAnlg_[index & 1u] = v;
}

std::uint32_t& ImagePoint::GetSyncDig() {
    return syncDig_;
}

const std::uint32_t& ImagePoint::GetSyncDig() const {
    return syncDig_;
}

void ImagePoint::SetSyncDig(const std::uint32_t& value) {
    syncDig_ = value;
}

// Equality rests on the four FAPs alone; sync data takes no part.
bool ImagePoint::operator==(const ImagePoint& other) const {
    for (std::size_t i = 0; i < fap_.size(); ++i)
        if (fap_[i] != other.fap_[i]) return false;
    return true;
}

}  // namespace Nyx
