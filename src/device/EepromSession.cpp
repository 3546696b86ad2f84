#include "device/EepromSession.h"

#include <thread>

#include "connection/exchange/Exchange.h"
#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/Request.h"
#include "device/EepromChunks.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"
#include "messages/privateutil.h"

namespace Nyx {

namespace {

constexpr int kTarget = 0;
constexpr std::array<int, 3> kSupervisedEvents = {EEPROMEvent::WriteDone, EEPROMEvent::ReadDone,
                                                  EEPROMEvent::Error};

constexpr auto kWaitMargin = std::chrono::milliseconds(1000);

constexpr const char* kNoMagic = "the unit's magic number was not read in a good reply";

// Each chunk leaves the sender within the send time-out and its reply is due within the
// receive time-out of leaving, so by then every chunk has been reported one way or the other.
std::chrono::milliseconds WaitLimit(IConnectionManager* connection, uint32_t byteCount) {
    const auto chunks =
        static_cast<std::size_t>(byteCount / kEepromChunkSize + byteCount / kEepromPageSize + 2);
    if (connection == nullptr) return ConnectionTimeouts().receive + kWaitMargin;
    return MessageBound(*connection, chunks) + kWaitMargin;
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadSynthesiserMagic(const NyxSystem& system,
                                                         const char* call) {
    if (RefusedForAnotherUnit(system, call)) return std::nullopt;
    // Read as identification reads it: a unit the kit identified has a magic number here too.
    auto bytes = FetchPayloadAtLeast(system.GetConnection(),
                                     ReadRequest(FunctionCode::SynthesiserRegisters,
                                                 BoardRegister::Magic, BoardRegister::MagicBytes),
                                     BoardRegister::MagicBytes);
    if (!bytes) {
        FileSystemFailed(call, kNoMagic);
        return std::nullopt;
    }
    bytes->resize(BoardRegister::MagicBytes);
    return bytes;
}

bool FileSystemFailed(const char* call, const std::string& why) {
    NYX_LOG(error) << call << " failed, " << why;
    return false;
}

int FileSystemNoSlot(const char* call, const std::string& why) {
    FileSystemFailed(call, why);
    return -1;
}

std::optional<uint16_t> ReadSynthesiserMagicValue(const NyxSystem& system, const char* call) {
    const auto bytes = ReadSynthesiserMagic(system, call);
    if (!bytes) return std::nullopt;
    return static_cast<uint16_t>((*bytes)[0] | ((*bytes)[1] << 8));
}

EepromSession::EepromSession(NyxSystem& system, std::chrono::microseconds poll)
    : system_(system), poll_(poll), eeprom_(system) {
    for (int e : kSupervisedEvents) eeprom_.Subscribe(e, &supervisor_);
}

EepromSession::~EepromSession() {
    for (int e : kSupervisedEvents) eeprom_.Unsubscribe(e, &supervisor_);
}

void EepromSession::StartOver() {
    // The old operation is forgotten first: an end of it that lands after the reset would
    // otherwise end the new one before it has begun.
    eeprom_.Abandon();
    supervisor_.Reset();
}

bool EepromSession::Await(uint32_t byteCount) {
    IConnectionManager* connection = system_.GetConnection();
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit(connection, byteCount);
    while (supervisor_.IsBusy()) {
        if (connection == nullptr || !connection->IsOpen()) {
            // The connection has gone; only an end that was already reported counts.
            if (!supervisor_.IsBusy()) return !supervisor_.HasFailed();
            NYX_LOG(error) << "EEPROM: transfer failed, the connection closed before its end";
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            NYX_LOG(error) << "EEPROM: transfer failed, no end within "
                           << WaitLimit(connection, byteCount).count() << " ms";
            return false;
        }
        std::this_thread::sleep_for(poll_);
    }
    return !supervisor_.HasFailed();
}

std::optional<std::vector<uint8_t>> EepromSession::Read(uint32_t address, uint32_t length) {
    if (length == 0) return std::vector<uint8_t>();
    StartOver();
    if (eeprom_.Read(kTarget, address, length) < 1) return std::nullopt;
    if (!Await(length)) return std::nullopt;
    std::vector<uint8_t> bytes;
    eeprom_.GetData(bytes);
    if (bytes.size() != length) {
        NYX_LOG(error) << "EEPROM: read failed, " << bytes.size() << " of " << length
                       << " bytes came back";
        return std::nullopt;
    }
    return bytes;
}

bool EepromSession::Write(uint32_t address, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return true;
    StartOver();
    eeprom_.SetData(bytes);
    if (!eeprom_.Write(kTarget, address)) return false;
    return Await(static_cast<uint32_t>(bytes.size()));
}

}  // namespace Nyx
