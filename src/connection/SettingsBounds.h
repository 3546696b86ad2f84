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

/// What came of reading a settings file.
enum class SettingsRead {
    Read,        ///< `text` holds the whole file
    Missing,     ///< nothing at the path
    Unreadable,  ///< there, but it could not be opened or read
    TooLarge,    ///< larger than kMaxSettingsFileBytes
    NotRegular,  ///< a FIFO, a device, a folder or a socket: never opened for reading
};

/// Reads a whole file of at most kMaxSettingsFileBytes. Only a regular file is read: opening a
/// FIFO waits for a writer, and a device may never end, either of which would hold the start of
/// the program.
SettingsRead ReadSettingsFile(const std::string& path, std::string& text);

/// One line on standard error saying that a settings file is not used, and why: said where the
/// log cannot be relied on to show it (a default filter that keeps warnings out, or no logging
/// yet).
void ReportSettingsFileNotUsed(const std::string& path, const char* why, const char* instead);

/// Why a "logging.ini" text is past the bounds (section and key depth, brackets and characters
/// per value, terms per filter); empty when it is within them.
std::string IniBoundsProblem(std::string_view text);

}  // namespace detail
}  // namespace Nyx
