#include "connection/ConnectionListSettingsStore.h"

#include <algorithm>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
#include <exception>
#include <sstream>
#include <utility>
#include <vector>

#include "connection/SettingsBounds.h"
#include "connection/SettingsXml.h"
#include "messages/privateutil.h"
#include "platform/AtomicFile.h"

namespace pt = boost::property_tree;

namespace Nyx {

namespace {

// A value that is absent or does not convert completely (white space around it aside) keeps
// the default; the stream translator of the property tree does exactly that check.
template <typename T>
void ReadValue(const pt::ptree& module, const char* name, T& value) {
    if (auto read = module.get_optional<T>(name)) value = *read;
}

// A time-out of 0 or less would make every exchange fail at once (or never be cleaned up), so
// such values are taken as unset. Finished messages must outlive the wait for their reply, or a
// slow reply would find its message already dropped.
void Sanitise(ConnectionListSettings& s) {
    if (s.send_timeout <= 0) s.send_timeout = ConnectionListSettings::kSendTimeout;
    if (s.recv_timeout <= 0) s.recv_timeout = ConnectionListSettings::kRecvTimeout;
    if (s.free_timeout <= 0) s.free_timeout = ConnectionListSettings::kFreeTimeout;
    if (s.discover_timeout <= 0) s.discover_timeout = ConnectionListSettings::kDiscoverTimeout;
    if (s.free_timeout < s.recv_timeout) s.free_timeout = s.recv_timeout;
}

// A tab, line feed or carriage return in an attribute value is read back as a blank, as XML
// asks; written as a character reference it comes back as it was. Only a module's name can hold
// one: past the XML declaration's line the writer puts nothing but markup and numbers.
std::string KeepBlanksInNames(std::string text) {
    const std::size_t body = text.find('\n');
    if (body == std::string::npos) return text;
    std::string kept = text.substr(0, body + 1);
    for (std::size_t i = body + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\t' || c == '\n' || c == '\r')
            kept += "&#" + std::to_string(static_cast<int>(c)) + ";";
        else
            kept += c;
    }
    return kept;
}

using Entry = std::pair<const std::string, ConnectionListSettings>;

pt::ptree ModuleTree(const Entry& entry) {
    const ConnectionListSettings& s = entry.second;
    pt::ptree module;
    module.put("<xmlattr>.Name", entry.first);
    module.put("send_timeout", std::to_string(s.send_timeout));
    module.put("recv_timeout", std::to_string(s.recv_timeout));
    module.put("free_timeout", std::to_string(s.free_timeout));
    module.put("discover_timeout", std::to_string(s.discover_timeout));
    module.put("scan", s.scan ? "true" : "false");
    return module;
}

// The document as the file holds it; empty when it could not be written.
std::string DocumentText(const pt::ptree& tree) {
    std::ostringstream text;
    pt::write_xml(text, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    if (!text) return std::string();
    return KeepBlanksInNames(text.str());
}

// A document of the one entry: the declaration and the entry's element.
std::string EntryText(const Entry& entry) {
    pt::ptree tree;
    tree.add_child("module", ModuleTree(entry));
    return DocumentText(tree);
}

}  // namespace

void ConnectionListSettingsStore::Load(const std::string& name) {
    fileName = name;
    std::string text;
    switch (detail::ReadSettingsFile(name, text)) {
        case detail::SettingsRead::Read:
            LoadText(text, name);
            return;
        case detail::SettingsRead::TooLarge:
            NYX_LOG(warning) << "Connection settings " << name
                             << " larger than any settings file; defaults used";
            return;
        case detail::SettingsRead::NotRegular:
            detail::ReportSettingsFileNotUsed(name, "not a regular file",
                                              "the connection defaults are used");
            return;
        default:
            return;
    }
}

void ConnectionListSettingsStore::LoadText(std::string_view text, const std::string& source) {
    try {
        pt::ptree tree;
        std::string problem;
        if (!detail::ReadSettingsXml(text, tree, problem)) {
            // The modules run with the defaults, and the file is written anew: the user's
            // settings are lost, so the log says why.
            NYX_LOG(warning) << "Connection settings " << source << " " << problem
                             << "; defaults used";
            return;
        }
        const auto modules = tree.get_child_optional("connection.modules");
        if (!modules) return;
        for (const auto& child : *modules) {
            // Attributes of <modules> come as a pseudo-child named "<xmlattr>"; any real element
            // counts as an entry whatever its name.
            if (!child.first.empty() && child.first.front() == '<') continue;
            const auto moduleName = child.second.get_optional<std::string>("<xmlattr>.Name");
            if (!moduleName || moduleName->empty()) continue;
            ConnectionListSettings s;
            ReadValue(child.second, "send_timeout", s.send_timeout);
            ReadValue(child.second, "recv_timeout", s.recv_timeout);
            ReadValue(child.second, "free_timeout", s.free_timeout);
            ReadValue(child.second, "discover_timeout", s.discover_timeout);
            ReadValue(child.second, "scan", s.scan);
            Sanitise(s);
            entries.emplace(*moduleName, s);
        }
    } catch (const std::exception&) {
        // Out of memory: the modules run with what has been read so far, the defaults otherwise.
    }
}

std::optional<std::string> ConnectionListSettingsStore::Text() const {
    try {
        // Each entry costs what its element adds to the document, measured on its own.
        const std::size_t declaration = DocumentText(pt::ptree()).size();
        std::size_t own = 0;
        std::vector<const Entry*> others;
        for (const auto& entry : entries) {
            if (ownModules.count(entry.first) != 0) {
                own += EntryText(entry).size() - declaration;
            } else {
                others.push_back(&entry);
            }
        }
        // The modules element and the rest of the frame, with room to spare.
        constexpr std::size_t kFrame = 256;
        std::size_t room = detail::kMaxSettingsFileBytes - std::min(
            detail::kMaxSettingsFileBytes, declaration + kFrame + own);
        std::set<std::string> kept(ownModules);
        std::size_t left = 0;
        for (const Entry* entry : others) {
            const std::size_t size = EntryText(*entry).size() - declaration;
            if (left == 0 && size <= room) {
                room -= size;
                kept.insert(entry->first);
            } else {
                ++left;
            }
        }
        if (left != 0)
            NYX_LOG(warning) << "Connection settings " << fileName << ": " << left
                             << " entries of modules this program does not have left out, to "
                                "stay within the size that is read back";

        pt::ptree tree;
        pt::ptree& modules = tree.put_child("connection.modules", pt::ptree());
        for (const auto& entry : entries)
            if (kept.count(entry.first) != 0) modules.add_child("module", ModuleTree(entry));
        std::string text = DocumentText(tree);
        if (text.empty()) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ConnectionListSettingsStore::Save(const std::string& name) const {
    const std::optional<std::string> bytes = Text();
    // Without a text the modules keep their settings; the file simply stays as it was.
    if (!bytes) return;
    try {
        detail::ReplaceFileContents(name, reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                    bytes->size());
    } catch (const std::exception&) {
    }
}

}  // namespace Nyx
