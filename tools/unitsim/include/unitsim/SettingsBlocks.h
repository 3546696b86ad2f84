#pragma once
// Function code 19 of the controller: the unit's 16-byte name at register 0 (read only; the
// serial and USB discoveries ask for it) and the two settings blocks of its own host interfaces,
// the RS-422 block at register 16 and the Ethernet block at register 32.

#include <cstdint>
#include <string>

#include "unitsim/Codec.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace Settings {
constexpr int Fc = 19;
constexpr uint16_t NameRegister = 0;
constexpr std::size_t NameSize = 16;
constexpr uint16_t SerialRegister = 16;
constexpr std::size_t SerialSize = 4;
constexpr uint16_t EthernetRegister = 32;
constexpr std::size_t EthernetSize = 13;
constexpr const char* DefaultName = "NyxSim01";
// 115200 baud.
inline Bytes DefaultSerial() {
    return {0x00, 0xC2, 0x01, 0x00};
}
// DHCP on, 192.168.1.10, 255.255.255.0, gateway 192.168.1.1.
inline Bytes DefaultEthernet() {
    return {0x01, 0xC0, 0xA8, 0x01, 0x0A, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01};
}
}  // namespace Settings

// Installs the handler with the default name and blocks. Called by Unit's constructor.
void InstallSettingsBlocks(Unit& unit);
// The name as the unit stores it: cut or NUL-padded to 16 bytes.
void SetUnitName(Unit& unit, const std::string& name);
// The stored bytes of the block at a register (16, 32) or of the name (0).
Bytes SettingsBlock(const Unit& unit, uint16_t reg);
void SetSettingsBlock(Unit& unit, uint16_t reg, const Bytes& bytes);

}  // namespace Nyx::Sim
