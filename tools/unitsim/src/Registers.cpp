/*
 * Keeps the register files of a simulated unit: it answers the host's register requests and gives
 * the program that drives the simulation its own access to the same words. A host write is masked
 * and stored, then Written plans the clearing of self-clearing bits and calls the register's
 * hooks. The handlers work on a UnitState passed to them, while the free functions at the end
 * reach it through Unit.
 */
#include "unitsim/Registers.h"

#include <algorithm>

namespace Nyx::Sim {

namespace {

// After a register holds its new value: plan the clearing of self-clearing bits the write set,
// then tell the hooks.
void Written(UnitState& s, int fc, uint32_t reg, uint16_t setBits) {
    RegisterSpace& space = s.Space(fc);
    for (const auto& c : s.selfClearing) {
        // Only settings for this very register count, and a neverClear one leaves its bits
        // standing.
        if (c.fc != fc || c.reg != reg || c.neverClear) continue;
        const uint16_t bits = setBits & c.bits;
        if (bits == 0) continue;
        // The word is read again when the delay ends, so bits changed in the meantime survive and
        // only those set by this write are cleared.
        s.timeline.After(c.delay, [fc, reg, bits](UnitState& st) {
            RegisterSpace& sp = st.Space(fc);
            sp.SetWord(reg, static_cast<uint16_t>(sp.Word(reg) & ~bits));
        });
    }
    const uint16_t value = space.Word(reg);
    auto range = s.registerHooks.equal_range({fc, reg});
    // A hook may add hooks: walk a copy.
    const std::vector<UnitState::RegisterHook> hooks = [&] {
        std::vector<UnitState::RegisterHook> h;
        for (auto it = range.first; it != range.second; ++it) h.push_back(it->second);
        return h;
    }();
    for (const auto& h : hooks) h(s, reg, value);
}

// Stores a write to a register file, `mask` choosing the bits each word changes, and runs what
// follows each register's write.
void WriteRegisters(UnitState& s, int fc, uint32_t reg, const Bytes& payload, uint16_t mask) {
    RegisterSpace& space = s.Space(fc);
    // Two payload bytes fill one register, low byte first, so five bytes from register 10 reach
    // registers 10, 11 and 12.
    for (std::size_t i = 0; i < payload.size(); i += 2) {
        const auto r = static_cast<uint32_t>(reg + i / 2);
        if (i + 1 >= payload.size()) {
            // A lone byte is the register's low byte.
            space.Write(r, Bytes{payload[i]});
            Written(s, fc, r, static_cast<uint16_t>(payload[i] & mask));
            continue;
        }
        const auto v = static_cast<uint16_t>(payload[i] | (payload[i + 1] << 8));
        const uint16_t old = space.Word(r);
        // Bits outside the mask keep their old value: old 0x1234, written 0xABCD and mask 0x00F0
        // give 0x12C4.
        space.SetWord(r, static_cast<uint16_t>((old & ~mask) | (v & mask)));
        Written(s, fc, r, static_cast<uint16_t>(v & mask));
    }
}

}  // namespace

bool IsRegisterFile(int fc) {
    switch (fc) {
        case 0:
        case Control::Fc:
        case 7:
        case Measure::Sensor1:
        case Measure::Sensor2:
        case 15:
        case 17:
        case 33:
        case Measure::Auxiliary:
        case Measure::BlockA:
        case Measure::BlockB:
            return true;
        default:
            return false;
    }
}

// On a write the request's address is the mask of bits to change, not a register number. With word
// 0x0005, address 0x0003 and value 0x0002 the result is 0x0006.
Answer ControlWordHandler(UnitState& s, const Request& r) {
    RegisterSpace& space = s.Space(Control::Fc);
    const uint16_t word = space.Word(Control::Word);
    // Any other read address answers the bits it names.
    if (r.read) return Answer::Ack(Le16(r.addr == Control::Word ? word : word & r.addr));
    if (r.payload.empty() || r.payload.size() > 2) return Answer::Refuse();
    const auto value = static_cast<uint16_t>(ReadLe(r.payload, 0, r.payload.size()));
    const uint16_t mask = r.addr;
    space.SetWord(Control::Word, static_cast<uint16_t>((word & ~mask) | (value & mask)));
    Written(s, Control::Fc, Control::Word, static_cast<uint16_t>(value & mask));
    return Answer::Ack();
}

Answer SynthesiserRegisterHandler(UnitState& s, const Request& r) {
    if (r.read) return Answer::Ack(s.Space(r.fc).Read(r.addr, r.len));
    // The mask register is kept as written; its value governs the next write only.
    if (r.addr == Synth::WriteMask) {
        WriteRegisters(s, r.fc, r.addr, r.payload, 0xFFFF);
        s.pendingWriteMask = static_cast<uint16_t>(ReadLe(r.payload, 0, std::min<std::size_t>(
                                                                            r.payload.size(), 2)));
        return Answer::Ack();
    }
    const uint16_t mask = s.pendingWriteMask.value_or(0xFFFF);
    // The mask is dropped before the write runs, so it covers one request, however many registers
    // that request fills.
    s.pendingWriteMask.reset();
    WriteRegisters(s, r.fc, r.addr, r.payload, mask);
    return Answer::Ack();
}

Answer ControllerRegisterHandler(UnitState& s, const Request& r) {
    if (r.read) return Answer::Ack(s.Space(r.fc).Read(r.addr, r.len));
    WriteRegisters(s, r.fc, r.addr, r.payload, 0xFFFF);
    return Answer::Ack();
}

Answer MeasurementHandler(UnitState& s, const Request& r) {
    if (r.read) return Answer::Ack(s.Space(r.fc).Read(r.addr, r.len));
    // Writes go to the space that SetupKey gives, where MeasurementSetup finds them; reads take
    // the function code's own space, which SetMeasurement fills.
    s.Space(Measure::SetupKey(r.fc)).Write(r.addr, r.payload);
    return Answer::Ack();
}

void SetSelfClearing(Unit& unit, int fc, uint32_t reg, uint16_t bits, UnitTime delay,
                     bool neverClear) {
    unit.WithState([&](UnitState& s) {
        auto& list = s.selfClearing;
        // The bits named now leave every earlier setting.
        for (auto& c : list)
            if (c.fc == fc && c.reg == reg) c.bits = static_cast<uint16_t>(c.bits & ~bits);
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto& c) { return c.bits == 0; }),
                   list.end());
        // A neverClear setting is stored too, though Written skips it: the loop above has already
        // taken its bits from the settings that would clear them.
        list.push_back({fc, reg, bits, delay, neverClear});
    });
}

uint16_t ControlWord(const Unit& unit) {
    return unit.Word(Control::Fc, Control::Word);
}

void SetControlWord(Unit& unit, uint16_t word) {
    unit.SetWord(Control::Fc, Control::Word, word);
}

void SetMeasurement(Unit& unit, int fc, const MeasurementBlock& words) {
    for (std::size_t i = 0; i < words.size(); ++i)
        unit.SetWord(fc, static_cast<uint32_t>(i), words[i]);
}

Bytes MeasurementSetup(const Unit& unit, int fc) {
    return unit.Read(Measure::SetupKey(fc), 0, 2 * Measure::Words);
}

void SetReadback32(Unit& unit, uint16_t reg, uint32_t value) {
    // Le32 puts the low half first, so 0x00012345 goes out as the bytes 45 23 01 00.
    unit.Write(7, reg, Le32(value));
}

void OnRegisterWrite(Unit& unit, int fc, uint32_t reg, RegisterHook hook) {
    // The hook is called with the state, the register and its new value, after the write has been
    // stored.
    unit.WithState([&](UnitState& s) { s.registerHooks.emplace(std::make_pair(fc, reg), hook); });
}

}  // namespace Nyx::Sim
