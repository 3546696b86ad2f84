// The layouts of the project file: the writer of version 2.2 and the readers of versions 2.x
// and of the first layout, with the bounds they share. Private to ImageProject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <string>

#include "nyx/data/ImageGroup.h"
#include "nyx/types/TrackedList.h"

namespace Nyx {

class ImageProject;

namespace detail {

class XmlPullReader;

// What a project file may hold is bounded by what the load builds, never by the bytes that
// describe it: a point takes about 120 bytes in memory whether its XML took 100 bytes or a
// gzip stream gave it from one. The writer refuses what the readers would, so whatever is saved
// loads back.

/// Points of one image: the most the catalogue's largest controller holds in one image (its
/// MaxImageSize).
constexpr std::uint64_t kMaxProjectImagePoints = 8388608;
/// Points of all the images of one project: four images of the largest size, some 4 GB in
/// memory.
constexpr std::uint64_t kMaxProjectPoints = 4 * kMaxProjectImagePoints;
/// Points a file names without giving them: the default points of a first-layout image without
/// channels and the tone-buffer entries past an array's Size. They cost the file no bytes, so a
/// count bounds them. The kit writes none.
constexpr std::uint64_t kMaxProjectDefaultPoints = 65536;
/// Everything else a load builds: groups, images, sequence entries, compensation functions and
/// their points, and tone-buffer entries (256 to a buffer, whatever the file gives). Each takes
/// from about a hundred bytes (a tone-buffer entry, a compensation point) to about a kilobyte
/// (an image, a group) in memory.
constexpr std::uint64_t kMaxProjectObjects = std::uint64_t{1} << 20;

/// The texts a load keeps (names, descriptions, authors, ...), in all: gzip lets a small file
/// give a great deal of text, and each byte of it is a byte of memory.
constexpr std::uint64_t kMaxProjectAllTextBytes = std::uint64_t{1} << 30;

/// The longest text a project file may hold in an element: the XML parser refuses a longer one,
/// so the writer does too.
constexpr std::size_t kMaxProjectTextBytes = 10000000;
/// The longest name (an attribute value) a project file may hold. The parser bounds a whole tag
/// as written, and escaping makes a value up to six times longer; a million bytes stay well
/// within that however the name escapes.
constexpr std::size_t kMaxProjectNameBytes = 1000000;

struct ProjectLimits {
    std::uint64_t imagePoints = kMaxProjectImagePoints;
    std::uint64_t points = kMaxProjectPoints;
    std::uint64_t defaultPoints = kMaxProjectDefaultPoints;
    std::uint64_t objects = kMaxProjectObjects;
    std::uint64_t textBytes = kMaxProjectAllTextBytes;
};

/// Counts what a project holds against the limits: the readers charge each count as the file
/// declares it, before anything is built for it, and the writer charges the whole project before
/// it writes. Negative counts build nothing and charge nothing. Once a charge is refused every
/// later one is too, and Refusal says why.
class ProjectTally {
  public:
    explicit ProjectTally(const ProjectLimits& limits = ProjectLimits()) : limits_(limits) {}

    /// One image of that many points.
    bool ImagePoints(std::int64_t points);
    /// Points the file names without giving them; image points as well, charged apart.
    bool DefaultPoints(std::int64_t points);
    bool Objects(std::int64_t count);
    /// Texts the load keeps, of that many bytes in all.
    bool Text(std::size_t bytes);

    /// Empty until a charge was refused.
    const std::string& Refusal() const { return refusal_; }

  private:
    bool Charge(std::uint64_t& total, std::int64_t count, std::uint64_t limit, const char* what);

    ProjectLimits limits_;
    std::uint64_t points_ = 0;
    std::uint64_t defaultPoints_ = 0;
    std::uint64_t objects_ = 0;
    std::uint64_t textBytes_ = 0;
    std::string refusal_;
};

/// Writes the project as version 2.2 into a file of its own beside path and puts it in place of
/// path once complete. Gzip unless the name's extension is ".xml" in any case. A project beyond
/// the limits is refused before anything is written, with the reason logged, and path is left
/// as it was.
bool WriteProjectFile(const ImageProject& project, const std::string& path,
                      const ProjectLimits& limits = ProjectLimits());

/// Empties the project and reads the file into it (ImageProject::Load), within the limits; a
/// file beyond them is refused with the reason logged.
bool ReadProjectFile(ImageProject& project, const std::string& path,
                     const ProjectLimits& limits = ProjectLimits());

/// The body of a file of major version 2 (minor chooses the element names), the reader standing
/// on the root element.
bool ReadProjectBody(XmlPullReader& reader, int minor, ImageProject& project,
                     ProjectTally& tally);

/// The body of a file of the first layout, the reader standing on the root element.
bool ReadFirstLayoutBody(XmlPullReader& reader, ImageProject& project, ProjectTally& tally);

/// An item appended to its list for a reader to fill in place, so that an image of millions of
/// points is never copied; taken out again unless Keep was called before this goes (a read that
/// failed or threw), so the list keeps only what was read whole.
template <typename List, typename Item>
class PlacedItem {
  public:
    PlacedItem(List& list, const Item& item) : list_(list) {
        list_.push_back(item);
        item_ = &*std::prev(list_.end());
    }
    PlacedItem(const PlacedItem&) = delete;
    PlacedItem& operator=(const PlacedItem&) = delete;
    ~PlacedItem() {
        if (!kept_) list_.erase(std::prev(list_.end()));
    }

    Item& operator*() const { return *item_; }
    void Keep() { kept_ = true; }

  private:
    List& list_;
    Item* item_ = nullptr;
    bool kept_ = false;
};

using PlacedImage = PlacedItem<ImageGroup, Image>;
using PlacedGroup = PlacedItem<TrackedList<ImageGroup>, ImageGroup>;

/// Times are held in the file as signed 32-bit seconds: a negative value is a time before 1970.
inline std::time_t FileTime(std::int32_t value) {
    return static_cast<std::time_t>(value);
}

}  // namespace detail
}  // namespace Nyx
