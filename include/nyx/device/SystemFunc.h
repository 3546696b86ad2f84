// System-level settings and readbacks of a unit, and its start-up configuration.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "nyx/Export.h"
#include "nyx/messages/IEventHandler.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

class NyxSystem;

/// Events of `SystemFunc`: the readbacks the requests asked for, raised on the object's
/// readback thread, never on a connection's thread, with no lock of the object held: a handler
/// may ask for the next one, make blocking kit calls and destroy the object (the thread then
/// ends on its own once the handler returns, and no handler is called after the destructor has
/// returned). Only a good reply gives a value: a readback the unit refused or flagged, one that
/// went unanswered, or whose reply came back damaged or without the two bytes asked for,
/// raises nothing and is reported by one log line.
namespace SystemFuncEvent {
enum Event : int {
    Register48Read = 0,          ///< int: the 16-bit value
    Function0Address1Read = 1,   ///< double: the 16-bit value × 20000.0
    Function0Address2Read = 2,   ///< int: the 8-bit value
    Function0Address0Read = 3,   ///< int: the 8-bit value, bit 1 cleared (bit 3 too when bit 2 is set)
    Function15Address0Read = 4,  ///< double: the signed 16-bit value / 8
    Function15Address1Read = 5,  ///< double: the signed 16-bit value / 8
};
}  // namespace SystemFuncEvent

/// Writes system settings of the synthesiser, asks for its readbacks and sends its start-up
/// configuration. Every operation that sends returns false, sending nothing, without a valid
/// synthesiser; writes are queued without waiting and count as done once queued.
///
/// Threads. The setters and the readback requests only queue their requests and never wait for
/// the unit: they may be called from any thread, from several at once, and from handlers: of
/// this object's events (on its readback thread), of other kit operations, and of the
/// connection's message events (on its parser and sender threads). `SetStartupConfiguration`
/// waits for the unit's answers (the magic number, and on firmware that runs the
/// phase-accumulator scripts, the file table and the scripts' files): call it where a blocking
/// kit call may be made. On the connection's sender or parser thread it returns false at once,
/// before anything is sent. It may replace the synthesiser description the system holds (its
/// file table), so, as for any use of a `NyxSystem`, no other thread may use that system
/// meanwhile, this object's other calls included. The readback events come on the object's own
/// thread (see `SystemFuncEvent`).
class NYX_API SystemFunc {
  public:
    /// The settings packed into the start-up block.
    struct StartupConfiguration {
        /// Shares of full scale for amplitudes A and B, as floor(p × 255 / 100) (NaN: 0).
        Percent AmplitudeA;
        Percent AmplitudeB;
        /// Sent as floor(255 − p × 255 / 100), 255 for NaN; give 0 to 100 %.
        Percent DDSPower;
        int AmplitudeSource = 0;  ///< 0 to 3
        /// Word 5, with the source in bits 8 and 9: `ControlBit0` sets bit 6; `ControlBit1`,
        /// `ControlBit4` and `ControlBit5` are active low (true clears bit 7, 10 or 11).
        bool ControlBit0 = false;
        bool ControlBit4 = false;
        bool ControlBit5 = false;
        bool ControlBit1 = false;
        /// Word 6: the value in bits 0 to 7, the mode's code in bits 8 to 10, bit 11 for flag 1.
        uint8_t Word6Flag = 0;
        int Word6Mode = 0;  ///< 0 to 2
        uint8_t Word6Value = 0;
        /// The phase of RF channels 1 to 4 (words 7 to 10).
        std::array<Degrees, 4> Phase{};
        /// Word 11: bits 0 and 4 set when true, bits 1 and 2 set unless the field is 1, bit 3 set
        /// when it is 1.
        bool Word11Bit0 = false;
        uint8_t Word11Bit1 = 0;
        uint8_t Word11Bit2 = 0;
        int Word11Bit3 = 0;
        bool Word11Bit4 = false;
        /// Word 12: the low four bits of each, in bits 0-3, 4-7 and 8-11.
        uint16_t Nibble0 = 0;
        uint16_t Nibble1 = 0;
        uint16_t Nibble2 = 0;
        /// Word 13, as it is.
        uint8_t Word13Value = 0;
        /// Word 14: bit 11 for flag 1; bits 0 to 9 hold duration / 10 when enabled, else 0.
        int Word14Flag = 0;
        bool Register18Enable = false;
        uint32_t Register18Duration = 0;
        /// Word 15: the codes of selectors A (16 to 19), B (1 to 3, 20, 21) and C (4 to 21) in bits
        /// 5, 8 and 11 on; any other selector value gives code 0.
        int SelectorA = 0;
        int SelectorB = 0;
        int SelectorC = 0;
        /// Word 3: the frequency in 20 kHz steps (at most 0x3FFF) and the range's two low bits on
        /// top.
        uint16_t FrequencyRange = 0;
        kHz Frequency;
        /// Word 4, and which phase-accumulator script becomes the default.
        bool PhaseAccumulatorClear = false;
    };

    /// Starts the readback thread; sends nothing. The system must outlive the object.
    explicit SystemFunc(NyxSystem& system);
    /// Stops and joins the readback thread, waiting for a handler running on it; from a handler
    /// it returns at once.
    ~SystemFunc();
    SystemFunc(const SystemFunc&) = delete;
    SystemFunc& operator=(const SystemFunc&) = delete;

    /// Writes 1 to register 19.
    bool SetRegister19();
    /// Register 18 := count / 10 when enabled, else 0; then register 20 := value.
    bool SetRegisters18And20(bool enable, int count, int value);
    /// Sets or clears bit 0 of the control word, leaving its other bits as they are.
    bool SetControlBit0(bool on);
    /// The unit's bit is active low: true clears it.
    bool SetControlBit1(bool on);
    /// Both bits are active low.
    bool SetControlBits4And5(bool bit4, bool bit5);
    /// Bit 3 of register 13 alone (a masked write): set for state 1, else cleared.
    bool SetRegister13Bit3(int state);
    /// Writes the frequency in 20 kHz steps (clamped to what 16 bits hold) to function code 0.
    bool SetFunction0Frequency(uint16_t address, kHz frequency);
    /// Sends the start-up block to register 192 and, on firmware that runs them, makes the
    /// phase-accumulator script the configuration asks for the default: copies the unit already
    /// holds only change their default flags, else both scripts are stored anew in place of the
    /// old copies (deleted first, once the table is known to take the new pair in their room).
    /// False, with nothing sent or erased, when the magic number cannot be read or when the
    /// unit holds no such copy and its file table cannot take the two new ones; false when the
    /// block cannot be queued, or when a store or the default change fails later (the block is
    /// sent, and the unit may then be left without a default script of the pair).
    bool SetStartupConfiguration(const StartupConfiguration& config);

    /// Readbacks. Each of the six keeps one value waiting for its event: a value that comes
    /// before the one waiting has been taken to be raised (while a handler runs, or while a
    /// request call of this object is under way) replaces it. A fast stream of requests may so
    /// give fewer events than answered requests, each with the latest value then; values of
    /// different readbacks never replace each other.
    ///
    /// Asks for register 48; with `clear`, writes 0 to it after the read.
    bool RequestRegister48(bool clear);
    /// Ask for readbacks 0, 1 and 2 of function code 0; each value arrives as its event
    /// (`Function0Address0Read` and so on).
    bool RequestFunction0Address0();
    bool RequestFunction0Address1();
    bool RequestFunction0Address2();
    /// Index 0 or 1; any other is refused without sending.
    bool RequestFunction15(int index);

    /// Adds or removes a handler of a `SystemFuncEvent`; as `IEventTrigger`.
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
