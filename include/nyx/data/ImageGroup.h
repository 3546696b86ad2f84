// A group of related images with the sequence that plays them and a few descriptive texts.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "nyx/Export.h"
#include "nyx/data/Image.h"
#include "nyx/data/ImageSequence.h"
#include "nyx/types/TrackedDeque.h"

namespace Nyx {

/// Images kept together with their sequence, a creation time and the texts author, company,
/// revision and description.
///
/// Changing the list of images renews the group's UUID (TrackedDeque); the texts, the creation
/// time and the sequence do not (changing the sequence's list renews the sequence's own UUID).
/// The creation time is set once, by the constructor or a copy.
class NYX_API ImageGroup : public TrackedDeque<Image> {
  public:
    /// An empty group with an empty sequence; author "Nobody", company "No Company", revision
    /// "1", description "No Description".
    ImageGroup(const std::string& name, const std::time_t& created, const std::time_t& modified);
    /// Deep copy: images, sequence, texts, UUID, name and both times.
    ImageGroup(const ImageGroup& other);
    ImageGroup& operator=(const ImageGroup& other);
    ~ImageGroup();

    /// Appends a copy of the image.
    void AddImage(const Image& image);
    /// Inserts a copy before `pos`; returns the position of the new image.
    iterator Insert(const_iterator pos, const Image& image);
    /// Removes the image at `pos`; returns the position after it. The sequence is left alone.
    iterator Erase(const_iterator pos);
    /// Removes the images of the range; returns the position after them.
    iterator Erase(const_iterator first, const_iterator last);
    /// Removes every image and every entry of the sequence; the sequence's termination stays.
    void Clear();
    /// The number of images.
    std::size_t Size() const;

    /// When the group was created, as given to the constructor.
    const std::time_t& GetCreatedTime() const;
    /// The creation time as local time, "%c %Z"; empty when it cannot be converted.
    std::string CreatedTimeFormat() const;

    /// Free texts saved with the group: its author, company, revision and description.
    std::string& Author();
    const std::string& Author() const;
    std::string& Company();
    const std::string& Company() const;
    std::string& Revision();
    const std::string& Revision() const;
    std::string& Description();
    const std::string& Description() const;

    /// The sequence that plays the group's images.
    ImageSequence& GetSequence();
    const ImageSequence& GetSequence() const;

  private:
    iterator Mutable(const_iterator pos);

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
