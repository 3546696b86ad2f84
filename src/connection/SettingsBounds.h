// Bounds that a settings file must keep before a parser sees it. The XML reader and Boost.Log's
// settings parser both recurse once per level of nesting, so a crafted file of a few hundred
// kilobytes would overflow the stack inside them, where no exception handler can help.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Nyx {
namespace detail {

/// Larger than any settings file the kit writes or a user would, by far.
constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;
/// "connection.xml" is four levels deep.
constexpr std::size_t kMaxXmlDepth = 16;
/// Levels of a "logging.ini" setting: its section's path and its key's, together.
constexpr std::size_t kMaxIniDepth = 8;
/// Opening brackets in one "logging.ini" value (a filter or a format).
constexpr std::size_t kMaxIniBrackets = 32;

/// Reads a whole file of at most kMaxSettingsFileBytes. False when it cannot be read or is
/// larger; `tooLarge` tells the two apart.
bool ReadSettingsFile(const std::string& path, std::string& text, bool& tooLarge);

/// The deepest element nesting of an XML text, counted as the XML reader nests elements
/// (comments, CDATA, processing instructions and the DOCTYPE do not nest). Counting stops once
/// it passes `limit`, so the result is at most limit + 1.
std::size_t XmlElementDepth(std::string_view text, std::size_t limit);

/// Why a "logging.ini" text is past the bounds (section and key depth, brackets per value);
/// empty when it is within them.
std::string IniBoundsProblem(std::string_view text);

}  // namespace detail
}  // namespace Nyx
