#include "unitsim/SettingsBlocks.h"

namespace Nyx::Sim {

namespace {

// The size of the thing stored at a register; 0 for a register that holds nothing.
std::size_t SizeAt(uint16_t reg) {
    switch (reg) {
        case Settings::NameRegister:
            return Settings::NameSize;
        case Settings::SerialRegister:
            return Settings::SerialSize;
        case Settings::EthernetRegister:
            return Settings::EthernetSize;
        default:
            return 0;
    }
}

// A read returns the stored bytes cut or padded to the LEN asked, as every register read does.
// A block is only ever replaced whole: a write of any other length is refused rather than
// leaving the interface half configured. The name is the unit's own and cannot be written.
Answer SettingsHandler(UnitState& s, const Request& r) {
    const std::size_t size = SizeAt(r.addr);
    if (size == 0) return Answer::Refuse();
    RegisterSpace& space = s.Space(Settings::Fc);
    if (r.read) return Answer::Ack(space.Read(r.addr, size));
    if (r.addr == Settings::NameRegister || r.payload.size() != size) return Answer::Refuse();
    space.Write(r.addr, r.payload);
    return Answer::Ack();
}

}  // namespace

void InstallSettingsBlocks(Unit& unit) {
    unit.SetHandler(Settings::Fc, SettingsHandler);
    SetUnitName(unit, Settings::DefaultName);
    SetSettingsBlock(unit, Settings::SerialRegister, Settings::DefaultSerial());
    SetSettingsBlock(unit, Settings::EthernetRegister, Settings::DefaultEthernet());
}

void SetUnitName(Unit& unit, const std::string& name) {
    Bytes bytes(name.begin(), name.end());
    bytes.resize(Settings::NameSize, 0);
    unit.Write(Settings::Fc, Settings::NameRegister, bytes);
}

Bytes SettingsBlock(const Unit& unit, uint16_t reg) {
    return unit.Read(Settings::Fc, reg, SizeAt(reg));
}

void SetSettingsBlock(Unit& unit, uint16_t reg, const Bytes& bytes) {
    unit.Write(Settings::Fc, reg, bytes);
}

}  // namespace Nyx::Sim
