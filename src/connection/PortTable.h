// What a discovery learned: the port strings it handed out and what each one opens (a device
// path, a USB device and setting), for the transports whose port strings carry no address of
// their own. Discovery opens each candidate under a placeholder key, so that it goes through
// the same Connect as any caller, and learns the unit's port string only once it has answered.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Nyx {

template <class Target>
class PortTable {
  public:
    /// The key discovery opens a candidate by while it probes it.
    static constexpr const char* Placeholder = "NyxP9999";

    /// A new discovery forgets the units of the last.
    void Restart() {
        std::lock_guard<std::mutex> lk(m_);
        discovered_ = true;
        ports_.clear();
    }
    /// True once, for the first Connect of a module that has never discovered: without a
    /// discovery no port string of it names anything.
    bool ClaimFirstDiscovery() {
        std::lock_guard<std::mutex> lk(m_);
        if (discovered_) return false;
        discovered_ = true;
        return true;
    }

    /// Runs `probe` with the placeholder standing for the target, and forgets it after.
    template <class F>
    void WithPlaceholder(const Target& target, F&& probe) {
        Set(Placeholder, target);
        probe();
        std::lock_guard<std::mutex> lk(m_);
        ports_.erase(Placeholder);
    }

    /// Files the target under `base`, or `base#2`, `base#3`, ... when a unit of the same name is
    /// already filed, so that a second unit never takes the first one's port string.
    std::string AddUnique(const std::string& base, const Target& target) {
        std::lock_guard<std::mutex> lk(m_);
        std::string port = base;
        for (int n = 2; ports_.count(port) != 0; ++n) port = base + "#" + std::to_string(n);
        ports_[port] = target;
        return port;
    }
    void Set(const std::string& port, const Target& target) {
        std::lock_guard<std::mutex> lk(m_);
        ports_[port] = target;
    }
    std::optional<Target> Find(const std::string& port) const {
        std::lock_guard<std::mutex> lk(m_);
        auto it = ports_.find(port);
        if (it == ports_.end()) return std::nullopt;
        return it->second;
    }

  private:
    // Used by the caller's thread (Discover, Connect); the lock guards against callers on two
    // threads.
    mutable std::mutex m_;
    bool discovered_ = false;
    std::map<std::string, Target> ports_;
};

}  // namespace Nyx
