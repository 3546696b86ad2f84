// The layouts of the project file: the writer of version 2.2 and the readers of versions 2.x
// and of the first layout. Private to ImageProject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace Nyx {

class ImageProject;

namespace detail {

class XmlPullReader;

/// Points of one image a project file may hold; a count above is refused before anything is
/// read for it. Points are appended as they are read, never allocated from a count.
constexpr int kMaxProjectImagePoints = 1 << 24;

/// The XML (before compression) a project file may hold: the reader stops beyond it, and the
/// writer refuses a project that needs more, so that whatever is saved loads back. At about
/// 350 bytes of XML per image point this is some 3 million points.
constexpr std::uint64_t kMaxProjectXmlBytes = std::uint64_t{1} << 30;

/// The longest text a project file may hold in an element: the XML parser refuses a longer one,
/// so the writer does too.
constexpr std::size_t kMaxProjectTextBytes = 10000000;
/// The longest name (an attribute value) a project file may hold. The parser bounds a whole tag
/// as written, and escaping makes a value up to six times longer; a million bytes stay well
/// within that however the name escapes.
constexpr std::size_t kMaxProjectNameBytes = 1000000;

/// Writes the project as version 2.2 into a file of its own beside path and puts it in place of
/// path once complete. Gzip unless the name's extension is ".xml" in any case. A project of more
/// than maxXmlBytes of XML is refused, with the reason logged, and path is left as it was.
bool WriteProjectFile(const ImageProject& project, const std::string& path,
                      std::uint64_t maxXmlBytes = kMaxProjectXmlBytes);

/// The body of a file of major version 2 (minor chooses the element names), the reader standing
/// on the root element.
bool ReadProjectBody(XmlPullReader& reader, int minor, ImageProject& project);

/// The body of a file of the first layout, the reader standing on the root element.
bool ReadFirstLayoutBody(XmlPullReader& reader, ImageProject& project);

/// Times are held in the file as 32 bits; a negative value is a time after 2038-01-19.
inline std::time_t FileTime(std::int32_t value) {
    return static_cast<std::time_t>(static_cast<std::uint32_t>(value));
}

}  // namespace detail
}  // namespace Nyx
