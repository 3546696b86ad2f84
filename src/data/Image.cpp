/*
 * Keeps an image as a tracked container of points, with its clock settings and description in a
 * private Impl beside them. Editing calls take const positions, turn them into mutable ones and
 * pass the work to the base container. The settings bypass the container: their accessors read and
 * write Impl directly. A sequence entry built from an image takes its starting clock from these
 * settings.
 */
#include "nyx/data/Image.h"

#include <ctime>

namespace Nyx {

// A constructor replaces at most one clock setting, so the other keeps the value given here.
struct Image::Impl {
    Frequency intOsc = kHz(100.0);
    int clkDiv = 1;
    std::string description = "image";
};

Image::Image(const std::string& name)
    : TrackedDeque(name, std::time(nullptr)), p_(std::make_unique<Impl>()) {}

Image::Image(std::size_t count, const ImagePoint& point, const std::string& name)
    : TrackedDeque(count, point, name, std::time(nullptr)), p_(std::make_unique<Impl>()) {}

// Delegating first means Impl already exists when the body writes to it. The divider stays at 1.
Image::Image(std::size_t count, const ImagePoint& point, const Frequency& intOsc,
             const std::string& name)
    : Image(count, point, name) {
    p_->intOsc = intOsc;
}

// An int in third place selects this overload, which leaves the oscillator at 100 kHz.
Image::Image(std::size_t count, const ImagePoint& point, int clkDiv, const std::string& name)
    : Image(count, point, name) {
    p_->clkDiv = clkDiv;
}

Image::Image(const_iterator first, const_iterator last, const std::string& name)
    : TrackedDeque(first, last, name, std::time(nullptr)), p_(std::make_unique<Impl>()) {}

Image::Image(const_iterator first, const_iterator last, const Frequency& intOsc,
             const std::string& name)
    : Image(first, last, name) {
    p_->intOsc = intOsc;
}

Image::Image(const_iterator first, const_iterator last, int clkDiv, const std::string& name)
    : Image(first, last, name) {
    p_->clkDiv = clkDiv;
}

Image::Image(const Image& other) : TrackedDeque(other), p_(std::make_unique<Impl>(*other.p_)) {}

Image& Image::operator=(const Image& other) {
    if (this != &other) {
        // Assigning into the existing Impl, not replacing it, keeps references handed out by
        // Description() and GetIntOsc() valid.
        TrackedDeque::operator=(other);
        *p_ = *other.p_;
    }
    return *this;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Image::~Image() = default;

// The container's mutating operations take mutable positions; begin() hands one out without
// marking the image.
Image::iterator Image::Mutable(const_iterator pos) {
    // The offset carries the position over: a pos two past cbegin() gives begin() + 2. It must
    // belong to this image.
    return begin() + (pos - cbegin());
}

void Image::AddPoint(const ImagePoint& point) {
    push_back(point);
}

Image::iterator Image::Insert(const_iterator pos, const ImagePoint& point) {
    return insert(Mutable(pos), point);
}

void Image::Insert(const_iterator pos, std::size_t count, const ImagePoint& point) {
    insert(Mutable(pos), count, point);
}

void Image::Insert(const_iterator pos, const_iterator first, const_iterator last) {
    // The range may come from this very image, whose iterators the insertion invalidates.
    const container_type points(first, last);
    insert(Mutable(pos), points.cbegin(), points.cend());
}

Image::iterator Image::Erase(const_iterator pos) {
    return erase(Mutable(pos));
}

Image::iterator Image::Erase(const_iterator first, const_iterator last) {
    return erase(Mutable(first), Mutable(last));
}

void Image::Clear() {
    // Only the points go; clock settings and description stay.
    clear();
}

std::size_t Image::Size() const {
    return size();
}

void Image::SetIntOsc(const Frequency& frequency) {
    p_->intOsc = frequency;
}
const Frequency& Image::GetIntOsc() const {
    return p_->intOsc;
}
void Image::SetClkDiv(int divide) {
    p_->clkDiv = divide;
}
int Image::GetClkDiv() const {
    return p_->clkDiv;
}
std::string& Image::Description() {
    return p_->description;
}
const std::string& Image::Description() const {
    return p_->description;
}

}  // namespace Nyx
