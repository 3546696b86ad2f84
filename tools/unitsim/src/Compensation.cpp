/*
 * Gives the unit its compensation memory, the mode register's support bit and the tone table.
 * InstallCompensation puts two request handlers and a register-write hook in place, and these work
 * on the register spaces in UnitState. The functions after it let a test read or fill the same
 * spaces directly through Unit.
 */
#include "unitsim/Compensation.h"

#include "unitsim/Registers.h"

namespace Nyx::Sim {

namespace {

constexpr int kSynthRegs = Fc::SynthesiserRegisters;

Answer CompensationHandler(UnitState& s, const Request& r) {
    const std::size_t n = r.read ? r.len : r.payload.size();
    // An access that would run past the end is refused whole, so a refused write changes nothing.
    if (n > Compensation::MaxWrite || r.addr + n > Compensation::MemoryBytes)
        return Answer::Refuse();
    RegisterSpace& memory = s.Space(Compensation::Fc);
    if (r.read) return Answer::Ack(memory.Read(r.addr, n));
    memory.Write(r.addr, r.payload);
    return Answer::Ack();
}

// The register file as before, with register 69's support bit added to any read that covers
// it: the bit is the firmware's, so a host write never clears it.
Answer SynthesiserRegistersWithMode(UnitState& s, const Request& r) {
    Answer a = SynthesiserRegisterHandler(s, r);
    if (!r.read || !ChannelCompensation(s.config)) return a;
    const uint16_t reg = Compensation::ModeRegister;
    if (r.addr > reg) return a;
    // Registers are two bytes, low byte first, and the support bit sits in the high one. A read
    // from register 68 has it at (69 - 68) * 2 + 1 = 3; a read too short to reach that byte is
    // left alone. The bit goes into the answer, not into the stored register.
    const std::size_t highByte = static_cast<std::size_t>(reg - r.addr) * 2 + 1;
    if (highByte < a.payload.size()) a.payload[highByte] |= Compensation::ChannelSupport >> 8;
    return a;
}

}  // namespace

bool ChannelCompensation(const UnitConfig& config) {
    // Firmware revision from which each model compensates channels on its own.
    std::optional<uint16_t> from;
    switch (config.synthesiserMagic) {
        case Magic::Nyx4: from = 73; break;
        case Magic::Nyx4b: from = 68; break;
        case Magic::Nyx4c: from = 0; break;
        case Magic::NyxS: from = 80; break;
        default: break;
    }
    // An unlisted model leaves the limit unset and gets false, while a limit of 0 is set and
    // passes. A Nyx4 fails at revision 72 and passes at 73.
    return from && config.synthesiserFirmware.revision >= *from;
}

void InstallCompensation(Unit& unit) {
    unit.SetBuiltin(Compensation::Fc, CompensationHandler);
    unit.SetBuiltin(kSynthRegs, SynthesiserRegistersWithMode);
    // Writing an index to the commit register copies the staged entry into the table at that
    // index, so the staging registers have to be filled first.
    OnRegisterWrite(unit, kSynthRegs, Tones::CommitRegister,
                    [](UnitState& s, uint32_t, uint16_t index) {
                        const Bytes staged =
                            s.Space(kSynthRegs).Read(Tones::StagingRegister, Tones::EntryBytes);
                        s.Space(Tones::TableKey).Write(index * Tones::EntryBytes, staged);
                    });
}

Bytes CompensationMemory(const Unit& unit, uint32_t address, std::size_t n) {
    return unit.Read(Compensation::Fc, address, n);
}

void WriteCompensationMemory(Unit& unit, uint32_t address, const Bytes& bytes) {
    unit.Write(Compensation::Fc, address, bytes);
}

Bytes CompensationCell(const Unit& unit, int channel, uint32_t index) {
    // Two layouts over the same memory: channel 0 counts plain 8-byte steps, channels from 1 up
    // share a 32-byte row per index. Index 3 lies at 24 for channel 0 and at 96 + 8 = 104 for
    // channel 2. The channel is not range-checked.
    const uint32_t address = channel == 0 ? index * 8 : index * 32 + (channel - 1) * 8;
    return CompensationMemory(unit, address, Compensation::CellBytes);
}

uint16_t CompensationMode(const Unit& unit) {
    return unit.Word(kSynthRegs, Compensation::ModeRegister);
}

Bytes ToneEntry(const Unit& unit, uint32_t index) {
    return unit.Read(Tones::TableKey, index * Tones::EntryBytes, Tones::EntryBytes);
}

}  // namespace Nyx::Sim
