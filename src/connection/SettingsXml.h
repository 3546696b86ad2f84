// Reading the XML of a settings file into a property tree, with its bounds counted as it is read.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <string_view>

namespace Nyx {
namespace detail {

/// Reads a settings text into `tree` laid out as the property tree's XML writer lays one out:
/// each element a child under its name, its attributes under "<xmlattr>", the text directly
/// inside it joined into its value. Blank text between markup is layout and is left out, as are
/// comments and the XML declaration.
///
/// The text is outside input. It is read one node at a time, without recursion, and reading
/// stops at the first element nested deeper than kMaxXmlDepth; no DTD is loaded, no entity
/// declared and no file or network reached. A DOCTYPE, CDATA or a processing instruction stops
/// it as well: no settings file holds them.
///
/// True when the text was read whole; `tree` is untouched otherwise, and `problem` says why
/// ("nested deeper than any settings file", "not well-formed XML (line 3)", ...).
bool ReadSettingsXml(std::string_view text, boost::property_tree::ptree& tree,
                     std::string& problem);

}  // namespace detail
}  // namespace Nyx
