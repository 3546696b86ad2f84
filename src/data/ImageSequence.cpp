/*
 * Keeps a list of sequence entries together with what happens when the sequence ends. The ending
 * is an action code with either a number or another sequence as its argument. Both OnTermination
 * forms set all three fields, so the argument of an earlier call never lingers.
 */
#include "nyx/data/ImageSequence.h"

#include <ctime>

namespace Nyx {

// target is a plain pointer that is not owned: the sequence it names must outlive its use.
struct ImageSequence::Impl {
    std::uint8_t action = 0;
    int value = 0;
    const ImageSequence* target = nullptr;
};

ImageSequence::ImageSequence()
    : TrackedList("[no name]", std::time(nullptr)), p_(std::make_unique<Impl>()) {}

ImageSequence::ImageSequence(std::uint8_t action, int value) : ImageSequence() {
    OnTermination(action, value);
}

ImageSequence::ImageSequence(std::uint8_t action, const ImageSequence* target)
    : ImageSequence() {
    OnTermination(action, target);
}

ImageSequence::ImageSequence(const ImageSequence& other)
    : TrackedList(other), p_(std::make_unique<Impl>(*other.p_)) {}

ImageSequence& ImageSequence::operator=(const ImageSequence& other) {
    if (this != &other) {
        TrackedList::operator=(other);
        *p_ = *other.p_;
    }
    return *this;
}

ImageSequence::~ImageSequence() = default;

void ImageSequence::OnTermination(std::uint8_t action, int value) {
    p_->action = action;
    p_->value = value;
    // Dropping the target marks the ending as one with a number.
    p_->target = nullptr;
}

void ImageSequence::OnTermination(std::uint8_t action, const ImageSequence* target) {
    p_->action = action;
    // The number is reset to 0, as the argument here is the target.
    p_->value = 0;
    p_->target = target;
}

std::uint8_t& ImageSequence::GetTerminationAction() {
    return p_->action;
}
const std::uint8_t& ImageSequence::GetTerminationAction() const {
    return p_->action;
}
int& ImageSequence::GetTerminationValue() {
    return p_->value;
}
const int& ImageSequence::GetTerminationValue() const {
    return p_->value;
}
const ImageSequence* ImageSequence::GetTerminationTarget() const {
    return p_->target;
}

}  // namespace Nyx
