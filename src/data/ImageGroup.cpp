/*
 * Keeps a group of images as a tracked container, together with the sequence that plays them and
 * the descriptive texts. Image edits go through the base container, while the sequence and texts
 * live in a private Impl and are changed through references. The two sides are not kept in step:
 * adding or erasing an image leaves the sequence as it was. Clearing the group empties both.
 */
#include "nyx/data/ImageGroup.h"

namespace Nyx {

struct ImageGroup::Impl {
    ImageSequence sequence;
    std::time_t created = 0;
    std::string author = "Nobody";
    std::string company = "No Company";
    std::string revision = "1";
    std::string description = "No Description";
};

// The base keeps the modified time; the created time goes to Impl and has only a const accessor.
ImageGroup::ImageGroup(const std::string& name, const std::time_t& created,
                       const std::time_t& modified)
    : TrackedDeque(name, modified), p_(std::make_unique<Impl>()) {
    p_->created = created;
}

ImageGroup::ImageGroup(const ImageGroup& other)
    : TrackedDeque(other), p_(std::make_unique<Impl>(*other.p_)) {}

ImageGroup& ImageGroup::operator=(const ImageGroup& other) {
    if (this != &other) {
        // The existing Impl is overwritten in place, so a reference from GetSequence() stays valid
        // and sees the new contents.
        TrackedDeque::operator=(other);
        *p_ = *other.p_;
    }
    return *this;
}

ImageGroup::~ImageGroup() = default;

// The container's mutating operations take mutable positions; begin() hands one out without
// marking the group.
ImageGroup::iterator ImageGroup::Mutable(const_iterator pos) {
    // pos must come from this group, since the subtraction is defined only within one container.
    return begin() + (pos - cbegin());
}

void ImageGroup::AddImage(const Image& image) {
    push_back(image);
}

ImageGroup::iterator ImageGroup::Insert(const_iterator pos, const Image& image) {
    return insert(Mutable(pos), image);
}

// Sequence entries made from the erased image remain; a caller that wants them gone must remove
// them from GetSequence().
ImageGroup::iterator ImageGroup::Erase(const_iterator pos) {
    return erase(Mutable(pos));
}

ImageGroup::iterator ImageGroup::Erase(const_iterator first, const_iterator last) {
    return erase(Mutable(first), Mutable(last));
}

void ImageGroup::Clear() {
    clear();
    // The entries refer to images by UUID, so they go with the images. Author, company, revision,
    // description and created time stay.
    p_->sequence.clear();
}

std::size_t ImageGroup::Size() const {
    return size();
}

const std::time_t& ImageGroup::GetCreatedTime() const {
    return p_->created;
}

std::string ImageGroup::CreatedTimeFormat() const {
    std::tm local{};
    // localtime_r fills this local struct, not a shared static one, and returns null for a time it
    // cannot convert, which gives an empty text.
    if (localtime_r(&p_->created, &local) == nullptr) return std::string();
    char text[80];
    // strftime leaves the buffer undefined when the text does not fit; give nothing then.
    const std::size_t length = std::strftime(text, sizeof text, "%c %Z", &local);
    return std::string(text, length);
}

std::string& ImageGroup::Author() {
    return p_->author;
}
const std::string& ImageGroup::Author() const {
    return p_->author;
}
std::string& ImageGroup::Company() {
    return p_->company;
}
const std::string& ImageGroup::Company() const {
    return p_->company;
}
std::string& ImageGroup::Revision() {
    return p_->revision;
}
const std::string& ImageGroup::Revision() const {
    return p_->revision;
}
std::string& ImageGroup::Description() {
    return p_->description;
}
const std::string& ImageGroup::Description() const {
    return p_->description;
}

ImageSequence& ImageGroup::GetSequence() {
    return p_->sequence;
}
const ImageSequence& ImageGroup::GetSequence() const {
    return p_->sequence;
}

}  // namespace Nyx
