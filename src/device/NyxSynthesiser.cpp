/*
 * Holds the description of a synthesiser in a private state object that each instance owns by
 * itself, so copying an instance copies the state's members instead of sharing the object. A
 * default-built instance is the placeholder, marked not valid, while the constructor with
 * arguments marks it valid whatever it is given. The getters that return references point into
 * that state, so they must not be used after the instance is gone.
 */
#include "nyx/connection/NyxSynthesiser.h"

#include "nyx/device/FileSystemTable.h"

namespace Nyx {

struct NyxSynthesiser::Impl {
    Capabilities caps;
    std::string description = "Invalid";
    std::string model = "Null";
    FWVersion version;
    bool valid = false;
    FileSystemTable fst;
    NyxOption option;
};

NyxSynthesiser::NyxSynthesiser() : p_(std::make_unique<Impl>()) {}

NyxSynthesiser::NyxSynthesiser(const std::string& model, const std::string& description,
                               const Capabilities& caps, const FWVersion& version,
                               const FileSystemTable& fst, const std::shared_ptr<NyxOption>& option)
    : p_(std::make_unique<Impl>()) {
    p_->caps = caps;
    p_->description = description;
    p_->model = model;
    p_->version = version;
    p_->valid = true;
    p_->fst = fst;
    // A null option leaves the default-built one in place, and GetOption then goes by its name.
    if (option) p_->option = *option;
}

NyxSynthesiser::NyxSynthesiser(const NyxSynthesiser& other)
    : p_(std::make_unique<Impl>(*other.p_)) {}

// Copies into the existing state, so references handed out earlier stay bound and show the new
// values.
NyxSynthesiser& NyxSynthesiser::operator=(const NyxSynthesiser& other) {
    if (this != &other) *p_ = *other.p_;
    return *this;
}

NyxSynthesiser::~NyxSynthesiser() = default;

// An empty name counts as no option and gives null; otherwise the caller gets a new copy on each
// call.
std::shared_ptr<const NyxOption> NyxSynthesiser::GetOption() const {
    if (p_->option.GetName().empty()) return nullptr;
    return std::make_shared<const NyxOption>(p_->option);
}

NyxSynthesiser::Capabilities NyxSynthesiser::GetCapabilities() const {
    return p_->caps;
}
const std::string& NyxSynthesiser::GetDescription() const {
    return p_->description;
}
const std::string& NyxSynthesiser::GetModel() const {
    return p_->model;
}
const FWVersion& NyxSynthesiser::GetVersion() const {
    return p_->version;
}
bool NyxSynthesiser::IsValid() const {
    return p_->valid;
}
const FileSystemTable& NyxSynthesiser::GetFST() const {
    return p_->fst;
}

}  // namespace Nyx
