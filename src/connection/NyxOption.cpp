/*
 * Keeps an option's name behind a private pointer; copying or assigning copies the name into the
 * option's own Impl, so changing one option leaves the other as it was.
 */
#include "nyx/connection/NyxOption.h"

namespace Nyx {

struct NyxOption::Impl {
    std::string name;
};

NyxOption::NyxOption() : p_(std::make_unique<Impl>()) {}

NyxOption::NyxOption(const std::string& name) : p_(std::make_unique<Impl>()) {
    p_->name = name;
}

NyxOption::NyxOption(const NyxOption& other) : p_(std::make_unique<Impl>(*other.p_)) {}

NyxOption& NyxOption::operator=(const NyxOption& other) {
    if (this != &other) *p_ = *other.p_;
    return *this;
}

NyxOption::~NyxOption() = default;

const std::string& NyxOption::GetName() const {
    return p_->name;
}

}  // namespace Nyx
