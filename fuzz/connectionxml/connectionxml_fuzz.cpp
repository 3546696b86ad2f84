// "connection.xml" from anywhere: reading it never overflows the stack or allocates what the
// text does not justify, what the reader builds is no deeper than the bound it counts as it
// reads, and what was read survives being written and read again. All in memory: the
// file round trip is the store's thin shell around these, and a synced write per input would
// leave a bounded run only a few hundred inputs.
#include <boost/log/core.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connection/ConnectionListSettingsStore.h"
#include "connection/SettingsBounds.h"
#include "connection/SettingsXml.h"

namespace {

namespace pt = boost::property_tree;

const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

bool Same(const Nyx::ConnectionListSettings& a, const Nyx::ConnectionListSettings& b) {
    return a.send_timeout == b.send_timeout && a.recv_timeout == b.recv_timeout &&
           a.free_timeout == b.free_timeout && a.discover_timeout == b.discover_timeout &&
           a.scan == b.scan;
}

// Levels of elements below the tree's root, as the reader built them.
std::size_t ElementDepth(const pt::ptree& tree) {
    std::size_t deepest = 0;
    for (const auto& [name, child] : tree) {
        if (!name.empty() && name.front() == '<') continue;  // attributes
        const std::size_t d = 1 + ElementDepth(child);
        if (d > deepest) deepest = d;
    }
    return deepest;
}

void CheckTheReaderKeepsItsBound(std::string_view text) {
    pt::ptree tree;
    std::string problem;
    if (Nyx::detail::ReadSettingsXml(text, tree, problem) &&
        ElementDepth(tree) > Nyx::detail::kMaxXmlDepth)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckTheReaderKeepsItsBound(text);

    Nyx::ConnectionListSettingsStore first;
    first.LoadText(text, "fuzz");
    const auto written = first.Text();
    if (!written) return 0;
    Nyx::ConnectionListSettingsStore second;
    second.LoadText(*written, "fuzz");
    if (second.entries.size() != first.entries.size()) std::abort();
    for (const auto& [name, settings] : first.entries) {
        const auto it = second.entries.find(name);
        if (it == second.entries.end() || !Same(it->second, settings)) std::abort();
    }
    return 0;
}
