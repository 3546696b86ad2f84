// Bounds that a settings file keeps. The XML of "connection.xml" is counted as it is read
// (SettingsXml.h). Boost.Log's settings parser, which "logging.ini" goes through, recurses once
// per level of nesting, so a crafted file of a few hundred kilobytes would overflow the stack
// inside it, where no exception handler can help; and its filter parser takes time that grows
// faster than the number of terms in a filter. Those bounds are checked before it sees the text;
// the number of sinks, which costs a thread each when they are asynchronous, once it has read it.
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
/// Characters of one "logging.ini" value: room for a file name of the longest path.
constexpr std::size_t kMaxIniValueChars = 4096;
/// Terms of one filter: each names an attribute between two '%'.
constexpr std::size_t kMaxFilterTerms = 32;
/// Sinks of one "logging.ini": the defaults have one; a set-up with a file per severity and
/// per channel stays far below.
constexpr std::size_t kMaxLogSinks = 64;

/// Reads a whole file of at most kMaxSettingsFileBytes. False when it cannot be read or is
/// larger; `tooLarge` tells the two apart.
bool ReadSettingsFile(const std::string& path, std::string& text, bool& tooLarge);

/// Why a "logging.ini" text is past the bounds (section and key depth, brackets and characters
/// per value, terms per filter); empty when it is within them.
std::string IniBoundsProblem(std::string_view text);

}  // namespace detail
}  // namespace Nyx
