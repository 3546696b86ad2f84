// Reading a project file front to back, one node at a time, with the element and attribute
// readers both project layouts are read with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Nyx {
namespace detail {

/// A pull reader over a plain or gzip-compressed XML file.
///
/// The file is outside input: the network is never used, no DTD is loaded, no entity is
/// substituted and no XInclude is processed, and reading fails once more than maxBytes of
/// (decompressed) XML have been taken in. Every reader below fails on anything it did not
/// expect; the node it met is consumed either way.
class XmlPullReader {
  public:
    /// The default bound on the XML taken from one file.
    static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{1} << 30;

    XmlPullReader(const std::string& path, std::uint64_t maxBytes = kDefaultMaxBytes);
    XmlPullReader(const XmlPullReader&) = delete;
    XmlPullReader& operator=(const XmlPullReader&) = delete;
    ~XmlPullReader();

    /// False when the file could not be opened.
    bool IsOpen() const;

    /// Moves to the next node; false at the end of the document or on any error.
    bool Next();
    /// Node type of the current node (1 element, 3 text, 8 comment, 15 end tag, ...).
    int NodeType() const;
    /// Name of the current node ("#text" for text and white space).
    std::string Name() const;
    /// The current element was written as <name/>: it has no end tag.
    bool IsEmptyElement() const;
    /// The current node has attributes.
    bool HasAttributes() const;
    /// Bytes of (decompressed) XML taken from the file so far, read ahead of the current node.
    std::uint64_t BytesTaken() const;

    /// Skips text nodes; the next other node must start the element.
    bool SeekStartElement(const char* name);
    /// Skips text nodes; the next other node must end the element.
    bool SeekEndElement(const char* name);
    /// The element's text. An element with nothing inside (either form) reads as an empty text.
    bool ReadElementText(const char* name, std::string& text);
    bool ReadElementInt(const char* name, int& value, int base);
    bool ReadElementDouble(const char* name, double& value);
    /// "true" or "false".
    bool ReadElementBool(const char* name, bool& value);
    bool ReadAttributeText(const char* name, std::string& text);
    bool ReadAttributeInt(const char* name, int& value, int base);
    bool ReadAttributeDouble(const char* name, double& value);

  private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

/// The longest valid leading integer of the text in the base (0: C prefixes), as a 32-bit int.
/// False when the text has no valid leading part or the value does not fit.
bool ParseXmlInt(const std::string& text, int base, int& value);
/// The longest valid leading real number of the text; false when there is none or it overflows.
bool ParseXmlDouble(const std::string& text, double& value);

}  // namespace detail
}  // namespace Nyx
