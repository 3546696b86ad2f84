// The contents of "connection.xml": one entry of time-outs and scan flag per module name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Nyx {

/// One module's entry, in milliseconds. The defaults are those of a module the file does not
/// name.
struct ConnectionListSettings {
    static constexpr std::int32_t kSendTimeout = 500;
    static constexpr std::int32_t kRecvTimeout = 5000;
    static constexpr std::int32_t kFreeTimeout = 30000;
    static constexpr std::int32_t kDiscoverTimeout = 2500;

    std::int32_t send_timeout = kSendTimeout;
    std::int32_t recv_timeout = kRecvTimeout;
    std::int32_t free_timeout = kFreeTimeout;
    std::int32_t discover_timeout = kDiscoverTimeout;
    bool scan = true;
};

/// Entries by module name, including names that belong to no module of this program, so that
/// a rewrite keeps them.
class ConnectionListSettingsStore {
  public:
    /// Remembers the file name, then adds the file's entries; the first entry of a name wins.
    /// A missing file adds nothing; so does one that is not well-formed XML or passes the
    /// bounds of a settings file, with a warning that says why. Never throws for the file's
    /// sake.
    void Load(const std::string& fileName);
    /// Replaces the file with the entries `Text` keeps, in ascending name order. A failure
    /// leaves the old file as it was and is not reported.
    void Save(const std::string& fileName) const;

    /// Adds the entries of a file's text, as `Load` does once it has read the file; `source`
    /// names it in log lines.
    void LoadText(std::string_view text, const std::string& source);
    /// The text `Save` writes; nothing when it cannot be made. It stays within the size `Load`
    /// reads: the entries named in `ownModules` are always in it, the others in name order for as
    /// long as they fit, and a warning counts those left out.
    std::optional<std::string> Text() const;

    std::map<std::string, ConnectionListSettings> entries;
    std::string fileName;
    /// The names of this program's modules, whose entries a rewrite never leaves out.
    std::set<std::string> ownModules;
};

}  // namespace Nyx
