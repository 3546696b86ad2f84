#include "nyx/connection/NyxSystem.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include "connection/exchange/Exchange.h"
#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/Request.h"
#include "device/HardwareList.h"
#include "messages/privateutil.h"
#include "nyx/connection/CS_ETH.h"
#include "nyx/connection/CS_RS422.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/IConnectionSettings.h"
#include "nyx/device/FileSystemManager.h"
#include "nyx/device/FileSystemTableReader.h"
#include "transfers/ImageTableRequests.h"

namespace Nyx {

namespace {

// File-table entry types the identification looks at.
constexpr uint8_t kDdsScript = 3;
constexpr uint8_t kUserFile = 15;

struct BoardIdentity {
    uint16_t magic;
    FWVersion version;
};

// A board is identified once both its magic number and its firmware words have come back; the
// firmware is not asked for when the magic number did not.
std::optional<BoardIdentity> IdentifyBoard(IConnectionManager& connection, uint8_t functionCode) {
    // A refused, flagged or corrupted reply, or one shorter than asked, says nothing about the
    // unit: reading a magic number out of it would name a board that is not there. Bytes beyond
    // those asked for are not read.
    const auto magic = FetchWord(
        &connection, ReadRequest(functionCode, BoardRegister::Magic, BoardRegister::MagicBytes));
    if (!magic) return std::nullopt;
    auto firmware = FetchPayloadAtLeast(
        &connection,
        ReadRequest(functionCode, BoardRegister::Firmware, BoardRegister::FirmwareBytes),
        BoardRegister::FirmwareBytes);
    if (!firmware) return std::nullopt;
    firmware->resize(BoardRegister::FirmwareBytes);
    std::vector<uint16_t> words;
    for (std::size_t i = 0; i + 1 < firmware->size(); i += 2)
        words.push_back(static_cast<uint16_t>((*firmware)[i] | ((*firmware)[i + 1] << 8)));
    return BoardIdentity{*magic, FWVersion(words)};
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

struct NyxSystem::Impl {
    /// Where a connection-settings block lives in the controller (function code 19).
    class DeviceInterfaceSettings {
      public:
        DeviceInterfaceSettings() : DeviceInterfaceSettings(false, 0, 0) {}
        DeviceInterfaceSettings(bool enabled, int address, int length)
            : enabled_(enabled), address_(address), length_(length) {}
        bool IsEnabled() const { return enabled_; }
        int GetAddress() const { return address_; }
        int GetLength() const { return length_; }

      private:
        bool enabled_;
        int address_;
        int length_;
    };

    Impl(NyxSystem* owner, IConnectionManager* connection, const std::string& port)
        : owner(owner), port(port), connection(connection) {
        interfaceSettings.emplace(CS_RS422().Ident(), DeviceInterfaceSettings(true, 16, 4));
        interfaceSettings.emplace(CS_ETH().Ident(), DeviceInterfaceSettings(true, 32, 13));
        NYX_LOG(trace) << "NyxSystem Constructor";
    }
    ~Impl() { NYX_LOG(trace) << "NyxSystem Destructor"; }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Throws std::out_of_range for an ident the table does not hold.
    const DeviceInterfaceSettings& GetInterfaceSettings(const std::string& ident) const {
        return interfaceSettings.at(ident);
    }

    // Where the block lives, when it may be exchanged now: the connection is open, the
    // controller keeps such a block and the entry is enabled. Otherwise null, after one line
    // saying why.
    const DeviceInterfaceSettings* UsableSettings(const std::string& ident) const {
        const auto refuse = [&ident](const char* why) -> const DeviceInterfaceSettings* {
            NYX_LOG(error) << "Connection settings " << ident << " failed: " << why;
            return nullptr;
        };
        if (connection == nullptr || !connection->IsOpen())
            return refuse("the system is not connected");
        if (RefusedForAnotherUnit(*owner, "Connection settings")) return nullptr;
        const auto& kept = controller.GetInterfaces();
        if (std::find(kept.begin(), kept.end(), ident) == kept.end())
            return refuse("the controller keeps no such block");
        const auto entry = interfaceSettings.find(ident);
        if (entry == interfaceSettings.end() || !entry->second.IsEnabled())
            return refuse("the block is not enabled");
        return &entry->second;
    }

    // The system this object belongs to; the context handed to the hardware-list row handler.
    NyxSystem* owner;
    NyxController controller;
    NyxSynthesiser synthesiser;
    std::string port;
    IConnectionManager* connection;
    // Every Impl builds the same table, so copies leave it alone.
    std::map<std::string, DeviceInterfaceSettings> interfaceSettings;
};

NyxSystem::NyxSystem() : NyxSystem(nullptr, std::string()) {}

NyxSystem::NyxSystem(IConnectionManager* connection, const std::string& port)
    : p_(std::make_unique<Impl>(this, connection, port)) {}

NyxSystem::NyxSystem(const NyxSystem& other) : NyxSystem(other.p_->connection, other.p_->port) {
    p_->controller = other.p_->controller;
    p_->synthesiser = other.p_->synthesiser;
}

NyxSystem& NyxSystem::operator=(const NyxSystem& other) {
    if (this != &other) {
        p_->controller = other.p_->controller;
        p_->synthesiser = other.p_->synthesiser;
        p_->connection = other.p_->connection;
        p_->port = other.p_->port;
    }
    return *this;
}

NyxSystem::~NyxSystem() = default;

IConnectionManager* NyxSystem::GetConnection() const {
    return p_->connection;
}
const NyxController& NyxSystem::GetController() const {
    return p_->controller;
}
const NyxSynthesiser& NyxSystem::GetSynthesiser() const {
    return p_->synthesiser;
}
void NyxSystem::SetController(const NyxController& controller) {
    p_->controller = controller;
}
void NyxSystem::SetSynthesiser(const NyxSynthesiser& synthesiser) {
    p_->synthesiser = synthesiser;
}
const std::string& NyxSystem::GetPort() const {
    return p_->port;
}

bool NyxSystem::operator==(const NyxSystem& other) const {
    return p_->port == other.p_->port;
}

bool NyxSystem::QueryHardwareDb(int magic) {
    return HardwareList::Query(*this, magic);
}

bool NyxSystem::Initialise() {
    IConnectionManager* connection = p_->connection;
    if (connection == nullptr) return false;
    if (RefusedForAnotherUnit(*this, "NyxSystem::Initialise")) return false;

    // Both boards are asked before either lookup: when they share a magic number the one lookup
    // fills both descriptions, and the synthesiser's firmware-dependent flags need its own
    // version by then.
    const std::optional<BoardIdentity> controller =
        IdentifyBoard(*connection, FunctionCode::ControllerRegisters);
    const std::optional<BoardIdentity> synthesiser =
        IdentifyBoard(*connection, FunctionCode::SynthesiserRegisters);
    const bool sharedMagic = controller && synthesiser && controller->magic == synthesiser->magic;

    if (controller) {
        SetController(NyxController("", "", NyxController::Capabilities(), controller->version,
                                    ImageTable(), false));
        // The controller's lookup may also apply synthesiser rows. Only a synthesiser that
        // answered may be described by them, and only with its own firmware version.
        const NyxSynthesiser unlooked = p_->synthesiser;
        if (sharedMagic) {
            SetSynthesiser(NyxSynthesiser("", "", NyxSynthesiser::Capabilities(),
                                          synthesiser->version, FileSystemTable(), nullptr));
        }
        const bool found = QueryHardwareDb(controller->magic);
        if (!found || !synthesiser) p_->synthesiser = unlooked;
        if (!found) {
            NYX_LOG(error) << "Unable to access database";
            return false;
        }
        // A table not read whole is kept marked so, as a file table that could not be read
        // is: an empty table read from a controller that holds images would be a wrong one.
        const ImageTableRequests::TableRead table = ImageTableRequests::ReadTable(*this);
        const NyxController& c = p_->controller;
        SetController(NyxController(c.GetModel(), c.GetDescription(), c.GetCapabilities(),
                                    c.GetVersion(), table.table, table.whole));
    }

    if (synthesiser) {
        if (!sharedMagic) {
            SetSynthesiser(NyxSynthesiser("", "", NyxSynthesiser::Capabilities(),
                                          synthesiser->version, FileSystemTable(), nullptr));
            if (!QueryHardwareDb(synthesiser->magic)) {
                NYX_LOG(error) << "Unable to access database";
                return false;
            }
        }

        NYX_LOG(info) << "NyxSystem: reading back FST";
        const FileSystemTable fst = FileSystemTableReader(*this).Read();

        NyxSynthesiser::Capabilities caps = p_->synthesiser.GetCapabilities();
        std::shared_ptr<NyxOption> option;
        for (unsigned i = 0; i < FileSystemTable::kSlots; ++i) {
            const FileSystemTableEntry& entry = fst[i];
            if (entry.GetType() == kUserFile && StartsWith(entry.GetName(), "FX2")) {
                option = std::make_shared<NyxOption>("FX2");
            }
        }
        // The option doubles the clock and the band once, however many files announce it.
        if (option) {
            caps.SysClock = MHz(2.0 * caps.SysClock);
            caps.LowerFreq = MHz(2.0 * caps.LowerFreq);
            caps.UpperFreq = MHz(2.0 * caps.UpperFreq);
        }
        const NyxSynthesiser& s = p_->synthesiser;
        SetSynthesiser(NyxSynthesiser(s.GetModel(), s.GetDescription(), caps, synthesiser->version,
                                      fst, option));

        // Enhanced-tone and stop scripts of an earlier session would otherwise run again.
        std::unique_ptr<FileSystemManager> manager;
        for (unsigned i = 0; i < FileSystemTable::kSlots; ++i) {
            const FileSystemTableEntry& entry = fst[i];
            const std::string name = entry.GetName().substr(0, 7);
            if (entry.GetType() != kDdsScript || (name != "alwaoww" && name != "stoplsm")) continue;
            if (!manager) manager = std::make_unique<FileSystemManager>(*this);
            manager->Delete(static_cast<int>(i));
        }
    }

    NYX_LOG(info) << "NyxSystem::Initialise() Complete";
    return true;
}

void NyxSystem::Connect() {
    IConnectionManager* connection = p_->connection;
    if (connection == nullptr) return;
    // The connection is open to one unit at a time, and its Connect does nothing while open:
    // this system's requests would reach the other unit.
    if (!connection->IsOpenTo(p_->port) && connection->IsOpen()) {
        NYX_LOG(error) << "Connect to Nyx System " << p_->port << " refused: the connection "
                       << connection->Ident()
                       << " is open to another unit (disconnect that unit first)";
        return;
    }
    connection->Connect(p_->port);
}

void NyxSystem::Disconnect() {
    if (p_->connection != nullptr) p_->connection->Disconnect();
}

void NyxSystem::SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) {
    if (p_->connection != nullptr)
        p_->connection->SetTimeouts(sendMs, receiveMs, freeMs, discoverMs);
}

bool NyxSystem::IsOpen() const {
    return p_->connection != nullptr && p_->connection->IsOpenTo(p_->port);
}

bool NyxSystem::ApplySettings(const IConnectionSettings& settings) {
    const Impl::DeviceInterfaceSettings* where = p_->UsableSettings(settings.Ident());
    if (where == nullptr) return false;
    // A block of another size would overrun the next block or leave part of this one stale.
    const std::vector<uint8_t>& data = settings.GetData();
    if (data.size() != static_cast<std::size_t>(where->GetLength())) {
        NYX_LOG(error) << "Connection settings " << settings.Ident() << " failed: the block holds "
                       << data.size() << " bytes, the controller's " << where->GetLength();
        return false;
    }
    if (!Exchanged(p_->connection,
                   WriteRequest(FunctionCode::SettingsBlocks,
                                static_cast<uint16_t>(where->GetAddress()), data))) {
        NYX_LOG(error) << "Connection settings " << settings.Ident()
                       << " failed: the unit did not take the block";
        return false;
    }
    return true;
}

bool NyxSystem::RetrieveSettings(IConnectionSettings& settings) {
    const Impl::DeviceInterfaceSettings* where = p_->UsableSettings(settings.Ident());
    if (where == nullptr) return false;
    const std::size_t length = static_cast<std::size_t>(where->GetLength());
    const auto data = FetchPayload(
        p_->connection,
        ReadRequest(FunctionCode::SettingsBlocks, static_cast<uint16_t>(where->GetAddress()),
                    static_cast<uint16_t>(length)),
        length);
    if (!data) {
        NYX_LOG(error) << "Connection settings " << settings.Ident()
                       << " failed: no good reply of the block's length";
        return false;
    }
    settings.SetData(*data);
    return true;
}

}  // namespace Nyx
