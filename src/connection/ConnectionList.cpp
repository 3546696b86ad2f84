/*
 * Builds a set of connection modules and scans them in turn for systems. Construction starts
 * logging, loads the stored settings, makes the modules, hands each its time-outs and scan flag,
 * then writes the settings back. The string a module returns from Ident() ties its parts together:
 * it keys the stored entry and the scan configuration, and Scan() uses it to look that
 * configuration up. Logging brackets the modules' lifetime, so they are destroyed before it stops.
 */
#include "nyx/connection/ConnectionList.h"

#include <ctime>
#include <exception>
#include <list>
#include <map>

#include "connection/ConnectionListSettingsStore.h"
#include "messages/privateutil.h"
#include "nyx/connection/CM_CYUSB.h"
#include "nyx/connection/CM_ENET.h"
#include "nyx/connection/CM_FTDI.h"
#include "nyx/connection/CM_RS422.h"
#include "nyx/connection/SettingsFolder.h"

namespace Nyx {

namespace {

// The kit's connection modules, in the order they are created and scanned.
std::vector<ConnectionList::ModuleMaker> KitModules() {
    // These names serve only the log line for a maker that throws; settings go by Ident(), which
    // for CM_RS422 is "CM_SERIAL".
    return {
        {"CM_FTDI", [] { return std::make_unique<CM_FTDI>(); }},
        {"CM_CYUSB", [] { return std::make_unique<CM_CYUSB>(); }},
        {"CM_RS422", [] { return std::make_unique<CM_RS422>(); }},
        {"CM_ENET", [] { return std::make_unique<CM_ENET>(); }},
    };
}

}  // namespace

ConnectionList::ConnectionConfig::ConnectionConfig() : IncludeInScan(true) {}

ConnectionList::ConnectionConfig::ConnectionConfig(bool includeInScan)
    : IncludeInScan(includeInScan) {}

ConnectionList::ConnectionConfig::ConnectionConfig(const TrackedList<std::string>& portMask)
    : IncludeInScan(true), PortMask(portMask) {}

ConnectionList::ConnectionConfig::ConnectionConfig(const ConnectionConfig& other)
    : IncludeInScan(other.IncludeInScan), PortMask(other.PortMask) {}

ConnectionList::ConnectionConfig& ConnectionList::ConnectionConfig::operator=(
    const ConnectionConfig& other) {
    IncludeInScan = other.IncludeInScan;
    PortMask = other.PortMask;
    return *this;
}

struct ConnectionList::Impl {
    TrackedList<std::string> idents{"[no name]", std::time(nullptr)};
    // Owned; deleted front to back, so modules go in the order they were made.
    std::list<std::unique_ptr<IConnectionManager>> modules;
    std::map<std::string, ConnectionConfig> configs;
    ConnectionListSettingsStore store;

    // Pops one at a time because clear() promises no order of destruction.
    void DestroyModules() {
        while (!modules.empty()) modules.pop_front();
    }
};

ConnectionList::ConnectionList() : ConnectionList(KitModules()) {}

ConnectionList::ConnectionList(std::vector<ModuleMaker> makers) : p_(std::make_unique<Impl>()) {
    StartLogging();
    // From here on logging runs; a constructor that does not finish must stop it again, since
    // no destructor will.
    try {
        p_->store.Load((GetSettingsPath() / "connection.xml").string());
        NYX_LOG(trace) << "ConnectionList::ConnectionList()";

        // A maker that throws a std::exception or returns null costs only its own module; any
        // other exception ends the construction.
        for (auto& maker : makers) {
            try {
                if (auto module = maker.make()) p_->modules.push_back(std::move(module));
            } catch (const std::exception&) {
                NYX_LOG(warning) << "Failed to initilise " << maker.className << " Module\n";
            }
        }

        for (auto& module : p_->modules) {
            const std::string& ident = module->Ident();
            // Inserts the defaults for a module the file did not name.
            const ConnectionListSettings& s = p_->store.entries[ident];
            // Must precede Save(), which may drop entries not listed here to stay within the size
            // limit.
            p_->store.ownModules.insert(ident);
            // Replaces the time-outs a module chose itself: CM_RS422 starts with a send time-out
            // of 1000 ms, but gets 500 when the file has no entry for it.
            module->SetTimeouts(s.send_timeout, s.recv_timeout, s.free_timeout, s.discover_timeout);
            p_->configs.emplace(ident, ConnectionConfig(s.scan));
            p_->idents.push_back(ident);
        }

        p_->store.Save(p_->store.fileName);
    } catch (...) {
        // The members are destroyed only after this handler, which would be too late for modules
        // that need logging.
        p_->DestroyModules();
        StopLogging();
        throw;
    }
}

ConnectionList::~ConnectionList() {
    NYX_LOG(trace) << "ConnectionList::~ConnectionList()";
    // Each module closes its own connection on destruction.
    p_->DestroyModules();
    p_->configs.clear();
    p_->store.entries.clear();
    StopLogging();
}

// Editing the returned list adds or removes no module, as Scan() walks the modules themselves.
TrackedList<std::string>& ConnectionList::Modules() {
    return p_->idents;
}

std::vector<NyxSystem> ConnectionList::Scan() {
    std::vector<NyxSystem> found;
    for (auto& module : p_->modules) {
        const std::string& ident = module->Ident();
        const ConnectionConfig& config = Config(ident);
        if (!config.IncludeInScan) {
            NYX_LOG(info) << "scan(" << ident << ") disabled\n";
            continue;
        }
        NYX_LOG(info) << "scan(" << ident << ") start\n";
        // An exception from here ends the whole scan and loses what earlier modules found.
        std::vector<NyxSystem> systems = module->Discover(config.PortMask);
        found.insert(found.end(), systems.begin(), systems.end());
        NYX_LOG(info) << "scan(" << ident << ") finish: found " << systems.size() << "\n";
    }
    return found;
}

// An unknown name is no error: it gains an entry with scanning on and an empty mask. The reference
// survives later insertions, and changes through it count from the next Scan().
ConnectionList::ConnectionConfig& ConnectionList::Config(const std::string& ident) {
    return p_->configs[ident];
}

}  // namespace Nyx
