#pragma once
// Stand-in connection modules: they meet the transport contract of CM_Common without a link,
// record what the connection list asks of them and "find" a given number of units.

#include <array>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nyx/connection/CM_Common.h"
#include "nyx/connection/ConnectionList.h"
#include "nyx/connection/NyxSystem.h"

namespace Nyx::Testing {

struct ModuleRecord {
    std::vector<std::string> created;
    std::vector<std::string> destroyed;
    std::map<std::string, std::array<int, 4>> timeouts;
    std::vector<std::string> discovered;
    std::map<std::string, std::vector<std::string>> masks;
};

// One process per test, so one record per run.
inline ModuleRecord& Record() {
    static ModuleRecord record;
    return record;
}

class FakeModule : public CM_Common {
  public:
    FakeModule(std::string ident, int units) : ident_(std::move(ident)), units_(units) {
        Record().created.push_back(ident_);
    }
    ~FakeModule() override {
        Disconnect();
        Record().destroyed.push_back(ident_);
    }

    const std::string& Ident() const override { return ident_; }

    std::vector<NyxSystem> Discover(const TrackedList<std::string>& portMask) override {
        Record().discovered.push_back(ident_);
        Record().masks[ident_].assign(portMask.begin(), portMask.end());
        std::vector<NyxSystem> found;
        for (int i = 0; i < units_; ++i) found.emplace_back(this, ident_ + ":" + std::to_string(i));
        return found;
    }

    void SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) override {
        CM_Common::SetTimeouts(sendMs, receiveMs, freeMs, discoverMs);
        Record().timeouts[ident_] = {sendMs, receiveMs, freeMs, discoverMs};
    }

  protected:
    bool OpenLink(const std::string&) override { return false; }
    void CloseLink() override {}
    WriteResult WriteLink(int, const std::vector<uint8_t>&, std::chrono::milliseconds) override {
        return WriteResult::Failed;
    }
    int ReadLink(uint8_t*, std::size_t, std::chrono::milliseconds) override { return -1; }

  private:
    std::string ident_;
    int units_;
};

// The kit's four modules, by class name and ident, in creation order.
struct ModuleName {
    const char* className;
    const char* ident;
};
inline void PrintTo(const ModuleName& m, std::ostream* os) {
    *os << m.className;
}

inline constexpr ModuleName kKitModules[] = {{"CM_FTDI", "CM_USBLITE"},
                                             {"CM_CYUSB", "CM_USBSS"},
                                             {"CM_RS422", "CM_SERIAL"},
                                             {"CM_ENET", "CM_ETH"}};

// Fakes in the kit's order; `units` finds that many units per module, and the module whose
// class is `failing` throws from its constructor.
inline std::vector<ConnectionList::ModuleMaker> FakeKitModules(int units = 0,
                                                               const std::string& failing = "") {
    std::vector<ConnectionList::ModuleMaker> makers;
    for (const auto& m : kKitModules) {
        const std::string ident = m.ident;
        const bool fails = failing == m.className;
        makers.push_back(
            {m.className, [ident, units, fails]() -> std::unique_ptr<IConnectionManager> {
                 if (fails) throw std::runtime_error("no such bus");
                 return std::make_unique<FakeModule>(ident, units);
             }});
    }
    return makers;
}

}  // namespace Nyx::Testing
