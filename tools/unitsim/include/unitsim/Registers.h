#pragma once
// The synthesiser's registers at their real width, as the unit keeps them:
//
// - 16-bit register files (function codes 0, 7, 8, 12, 15, 17, 33): register N holds two bytes,
//   so neighbouring registers never overlap and a LEN 2n access covers n registers;
// - the control word of function code 5: a write's ADDR is the mask of the bits it changes and
//   its payload their new values; a read at 0xFFFF answers the whole word;
// - synthesiser register 31, the write mask of the next function code 7 write: bits outside it
//   keep their values; a write not preceded by register 31 changes every bit;
// - control bits that clear themselves a settable time after the host sets them (the unit
//   finished the measurement it asked for), or never, as a fault;
// - measurement blocks (function codes 4, 10, 11): eight 16-bit words a test sets, each with
//   the channel-error bit 15; what the host writes to these codes (its set-up words) is kept
//   apart and never overwrites a result.

#include <array>
#include <cstdint>
#include <functional>

#include "unitsim/Codec.h"
#include "unitsim/Timeline.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace Control {
constexpr int Fc = 5;
// The address a read of the whole word uses, and the register the word is kept at.
constexpr uint16_t Word = 0xFFFF;
constexpr uint16_t Diagnostics = 0x8000;  // set by the host to measure; the unit clears it
constexpr uint16_t Auxiliary = 0x4000;    // set by the host to sample; the unit clears it
}  // namespace Control

namespace Synth {
constexpr uint16_t WriteMask = 31;
}  // namespace Synth

namespace Measure {
constexpr int Auxiliary = 4;
constexpr int BlockA = 10;  // channels 1 and 2
constexpr int BlockB = 11;  // channels 3 and 4
constexpr int Sensor1 = 8;
constexpr int Sensor2 = 12;
constexpr std::size_t Words = 8;
constexpr uint16_t ErrorBit = 0x8000;
constexpr uint16_t ValueMask = 0x0FFF;
// Storage key of the set-up words the host wrote to a measurement code.
constexpr int SetupKey(int fc) {
    return 0x10000 + fc;
}
}  // namespace Measure

using MeasurementBlock = std::array<uint16_t, Measure::Words>;

// A measurement word: 12-bit value and the channel-error bit.
constexpr uint16_t MeasurementWord(uint16_t value, bool error = false) {
    return static_cast<uint16_t>((value & Measure::ValueMask) | (error ? Measure::ErrorBit : 0));
}

// Whether a function code's store is a file of 16-bit registers.
bool IsRegisterFile(int fc);

// The built-in handlers, installed by Unit's constructor.
Answer ControlWordHandler(UnitState& s, const Request& r);
Answer SynthesiserRegisterHandler(UnitState& s, const Request& r);
Answer ControllerRegisterHandler(UnitState& s, const Request& r);
Answer MeasurementHandler(UnitState& s, const Request& r);

// Bits of a register (fc 5: Control::Word) that the unit clears `delay` after a write sets
// them; `neverClear` keeps them set for good (a unit that never finishes). Replaces an earlier
// setting for the same bits. By default the diagnostics and auxiliary bits clear at once.
void SetSelfClearing(Unit& unit, int fc, uint32_t reg, uint16_t bits, UnitTime delay,
                     bool neverClear = false);

uint16_t ControlWord(const Unit& unit);
void SetControlWord(Unit& unit, uint16_t word);

void SetMeasurement(Unit& unit, int fc, const MeasurementBlock& words);
// The words the host last wrote to a measurement code (its set-up), from word 0 on.
Bytes MeasurementSetup(const Unit& unit, int fc);
// A 32-bit readback (registers 208, 224, 240): low word at reg, high word at reg + 1.
void SetReadback32(Unit& unit, uint16_t reg, uint32_t value);

// Runs after the unit stored a write to a register of a register file (fc 7 or 17, or the
// control word) with the register's new value; for models that act on a register (playback
// starting on a write of controller register 53). Under the unit's lock.
using RegisterHook = std::function<void(UnitState&, uint32_t reg, uint16_t value)>;
void OnRegisterWrite(Unit& unit, int fc, uint32_t reg, RegisterHook hook);

}  // namespace Nyx::Sim
