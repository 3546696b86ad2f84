// Everything a user saves together: image groups, compensation functions, tone buffers and the
// images that belong to no group, with the project file they are saved in.
#pragma once

#include <memory>
#include <string>

#include "nyx/Export.h"
#include "nyx/data/CompensationFunction.h"
#include "nyx/data/ImageGroup.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/types/TrackedList.h"

namespace Nyx {

/// The image groups, compensation functions and tone buffers of one project, plus a group of
/// free images named "Free Images", saved as one XML project file.
///
/// A passive holder: callers fill and inspect it through the four references. Files are written
/// in the layout of version 2.2 (gzip-compressed unless the name ends in ".xml", in any case)
/// and read from versions 2.0 to 2.2 and the first layout.
class NYX_API ImageProject {
  public:
    /// An empty project with an empty "Free Images" group.
    ImageProject();
    /// The same empty project; the text is not used.
    explicit ImageProject(const std::string& text);
    /// Not copyable.
    ImageProject(const ImageProject&) = delete;
    ImageProject& operator=(const ImageProject&) = delete;
    ~ImageProject();

    /// The project's image groups, compensation functions and tone buffers.
    TrackedList<ImageGroup>& ImageGroups();
    const TrackedList<ImageGroup>& ImageGroups() const;
    TrackedList<CompensationFunction>& CompensationFunctions();
    const TrackedList<CompensationFunction>& CompensationFunctions() const;
    TrackedList<ToneBuffer>& ToneBuffers();
    const TrackedList<ToneBuffer>& ToneBuffers() const;
    /// The group of images that belong to no other group.
    ImageGroup& FreeImages();
    const ImageGroup& FreeImages() const;

    /// Writes the project file. The file is written beside the old one and put in its place
    /// only when complete, so a failed save leaves the old file as it was. False when the file
    /// cannot be written (a FIFO, a device or a file this process may not write is left as it
    /// is), when a text of the project (a name, a description, ...) is not valid UTF-8 or holds
    /// characters XML cannot carry (control characters but tab, line feed and carriage return),
    /// or when the project holds more than a project file may: an image of more than 8,388,608
    /// points (the largest image a unit holds), more than 33,554,432 image points in all, or
    /// more than 1,048,576 groups, images, sequence entries, compensation functions and points
    /// and tone-buffer entries (256 a buffer), or more than 1 GiB of names, descriptions and
    /// other texts in all. Whatever saves, loads back.
    ///
    /// Reading an image's UUID renews the UUID of a changed image (TrackedDeque), so an image
    /// changed since its sequence entries were made is saved with a UUID they do not hold.
    bool Save(const std::string& fileName) const;

    /// Empties the project and reads a project file into it. True when the whole body was read;
    /// false when the file cannot be opened (the project is then unchanged) or is not a project
    /// file this kit reads, or is malformed anywhere, or declares more than a project may hold
    /// (see Save; besides, at most 65,536 points that the file names without giving them) (the
    /// project then keeps the groups, functions and buffers completed before). Never throws.
    ///
    /// Loaded images, groups and sequences get new UUIDs; each image sequence entry is moved
    /// over to the new UUID of the image its group held under the entry's UUID in the file.
    bool Load(const std::string& fileName);

    /// Empties the compensation functions, the image groups, the tone buffers and the free
    /// images (which keep their name).
    void Clear();

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
