/*
 * Holds the settings of an enhanced tone in a heap-allocated Impl that each object owns alone.
 * Copies duplicate the Impl, so changing one tone does not affect another. The getters return
 * references into it, and the non-const ones serve as the setters; no value is checked on the way
 * in.
 */
#include "nyx/types/EnhancedTone.h"

namespace Nyx {

struct EnhancedTone::Impl {
    FAP start;
    FAP end;
    // Defined values even for the default tone: the tone's stop builds its script from one.
    Duration rampTime1{0.0};
    Duration rampTime2{0.0};
    int steps = 0;
    int mode = 0;
    int dacOption = 0;
};

EnhancedTone::EnhancedTone() : p_(std::make_unique<Impl>()) {}

EnhancedTone::EnhancedTone(const FAP& start) : p_(std::make_unique<Impl>()) {
    p_->start = start;
}

// The braces fill Impl by position, so the order of its fields must match this list.
EnhancedTone::EnhancedTone(const FAP& start, const FAP& end, Duration rampTime1, Duration rampTime2,
                           int steps, int mode, int dacOption)
    : p_(std::make_unique<Impl>(Impl{start, end, rampTime1, rampTime2, steps, mode, dacOption})) {}

EnhancedTone::EnhancedTone(const EnhancedTone& other) : p_(std::make_unique<Impl>(*other.p_)) {}

// Assigns the contents and keeps the Impl, so references taken earlier from the getters stay valid
// and see the new values.
EnhancedTone& EnhancedTone::operator=(const EnhancedTone& other) {
    if (this != &other) {
        *p_ = *other.p_;
    }
    return *this;
}

// Defaulted here, where Impl is a complete type, as unique_ptr needs that to delete it.
EnhancedTone::~EnhancedTone() = default;

FAP& EnhancedTone::GetStart() {
    return p_->start;
}
const FAP& EnhancedTone::GetStart() const {
    return p_->start;
}
FAP& EnhancedTone::GetEnd() {
    return p_->end;
}
const FAP& EnhancedTone::GetEnd() const {
    return p_->end;
}
Duration& EnhancedTone::GetRampTime1() {
    return p_->rampTime1;
}
const Duration& EnhancedTone::GetRampTime1() const {
    return p_->rampTime1;
}
Duration& EnhancedTone::GetRampTime2() {
    return p_->rampTime2;
}
const Duration& EnhancedTone::GetRampTime2() const {
    return p_->rampTime2;
}
int& EnhancedTone::GetSteps() {
    return p_->steps;
}
const int& EnhancedTone::GetSteps() const {
    return p_->steps;
}
int& EnhancedTone::GetMode() {
    return p_->mode;
}
const int& EnhancedTone::GetMode() const {
    return p_->mode;
}
int& EnhancedTone::GetDacOption() {
    return p_->dacOption;
}
const int& EnhancedTone::GetDacOption() const {
    return p_->dacOption;
}

}  // namespace Nyx
