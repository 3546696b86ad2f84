// One EEPROM with its supervisor, as the file-system classes use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connection/exchange/OpenUnit.h"
#include "nyx/device/EEPROM.h"

namespace Nyx {

class IConnectionManager;
class NyxSystem;

/// The leading 2 payload bytes of a good reply to a read of synthesiser register 0: the magic
/// number that the file table and every file begin with. Bytes after them are not read, as in
/// identification. Nothing for a refused, flagged, short or missing reply, so that no
/// file-system decision rests on a wrong magic number.
/// Every file-system operation begins with it, so a system whose unit is not the one its
/// connection has open is refused here, before anything is sent. Either failure is logged in
/// one line naming `call`, so the caller passes it on unlogged.
std::optional<std::vector<uint8_t>> ReadSynthesiserMagic(const NyxSystem& system,
                                                         const char* call);
/// The same as a 16-bit value (the first byte is the low one).
std::optional<uint16_t> ReadSynthesiserMagicValue(const NyxSystem& system, const char* call);

/// One log line saying why a file-system call did not happen; false. A failure that a callee
/// (the EEPROM, the session, an inner file-system call) already logged is passed on unlogged.
bool FileSystemFailed(const char* call, const std::string& why);
/// As `FileSystemFailed`, for a call that answers a slot: -1.
int FileSystemNoSlot(const char* call, const std::string& why);

/// An EEPROM and an EEPROMSupervisor subscribed to its events 1, 0 and 2 for the session's
/// lifetime, with blocking transfers on target 0.
///
/// Every wait is bounded: it ends with the supervisor, as soon as the connection is seen
/// closed, or after a limit derived from the connection's time-outs and the chunk count, which
/// the connection reports each chunk's end within.
class EepromSession {
  public:
    /// `poll` is the pause between tests of the supervisor.
    EepromSession(NyxSystem& system, std::chrono::microseconds poll);
    ~EepromSession();
    EepromSession(const EepromSession&) = delete;
    EepromSession& operator=(const EepromSession&) = delete;

    /// Exactly `length` bytes from target 0, or nothing. A length of 0 sends nothing.
    std::optional<std::vector<uint8_t>> Read(uint32_t address, uint32_t length);
    /// Writes the bytes to target 0; true once every chunk was answered. Empty: nothing sent.
    bool Write(uint32_t address, const std::vector<uint8_t>& bytes);

    EEPROM& Eeprom() { return eeprom_; }
    EEPROMSupervisor& Supervisor() { return supervisor_; }

  private:
    void StartOver();
    bool Await(uint32_t byteCount);

    NyxSystem& system_;
    const std::chrono::microseconds poll_;
    EEPROM eeprom_;
    EEPROMSupervisor supervisor_;
};

}  // namespace Nyx
