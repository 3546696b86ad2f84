// The synthesiser's RF signal path.
#pragma once

#include <chrono>
#include <cstdint>

#include "nyx/Export.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

class NyxSystem;
class EnhancedTone;
class IEventHandler;

/// Events of a `SignalPath`; each carries a readback's signed 16-bit value times 128 (int form
/// of `IEventHandler::EventAction`). Event 0 is not raised.
namespace SignalPathEvent {
enum Event : int {
    Register52Value = 1,  ///< readback 0 arrived
    Register53Value = 2,  ///< readback 1 arrived
};
}  // namespace SignalPathEvent

/// Drives the RF signal path of a unit's synthesiser: DDS power, RF amplitude and its source,
/// phase offsets, channel delays, the calibration tone and its channel lock, control registers,
/// frequency offsets, velocity compensation, two readbacks that come back as events
/// (`SignalPathEvent`), and the operations run through DDS scripts on models that support them
/// (phase clear, automatic phase clear, enhanced-tone sweeps).
///
/// Writes are handed to the connection without waiting for the reply: true means every request
/// was queued. Operations that read wait for a good reply and fail without writing otherwise.
/// Every operation returns false without sending when the system has no valid synthesiser.
/// Operations may be called from any thread; readback events arrive on the object's own thread,
/// never on a connection's thread, with no lock of the object held: a handler may make blocking
/// kit calls, ask for the next readback and destroy the object (the thread then ends on its own
/// once the handler returns, and no handler is called after the destructor has returned).
class NYX_API SignalPath {
  public:
    /// Settings of velocity compensation, written together.
    struct VelocityCompensation {
        int Enable0 = 0;  ///< non-zero: on
        int Enable1 = 0;  ///< non-zero: on
        /// Written as they are, after the enables.
        std::uint16_t Word0 = 0;
        std::uint16_t Word1 = 0;
        std::int16_t Slope[2] = {0, 0};  ///< one per axis

        /// Sets the slope of axis 0 or 1 from a rate and a frequency: 32767 / (band / 262.14)
        /// * MHz / kHz, truncated, negated when asked, held to -32768..32767. A rate or band of
        /// zero, NaN or infinity give the clamped or zero result instead of undefined values.
        /// Any other axis changes nothing.
        void SetAxisSlope(const NyxSystem& system, int axis, kHz rate, MHz frequency, bool negate);
    };

    /// The system must outlive the signal path.
    explicit SignalPath(NyxSystem& system);
    /// Stops and joins the readback thread, waiting for a handler running on it; from a handler
    /// it returns at once.
    ~SignalPath();
    SignalPath(const SignalPath&) = delete;
    SignalPath& operator=(const SignalPath&) = delete;

    /// DDS power from 0 to 100 % (held to that range), sent as 255 (0 %) down to 0 (100 %).
    bool SetDDSPower(Percent power);
    /// Source 2 or 3 on "Nyx4"/"Nyx4b" (other sources are refused); sources 2 to 4 per channel on
    /// other models, where other sources send nothing and are refused too.
    bool SetRFAmplitude(int source, Percent amplitude, const RFChannel& channel);
    /// On "Nyx4"/"Nyx4b" source 0 to 3 into control-word bits 2 and 3 (others refused); on
    /// other models source 1 sets the channel's (or all channels') source bits of the control
    /// word and any other source clears them.
    bool SelectAmplitudeSource(int source, const RFChannel& channel);
    /// One channel only; the phase is not wrapped (0 to 360 degrees gives 0 to 16383).
    bool SetPhaseOffset(const RFChannel& channel, Degrees phase);

    /// Set or clear bit 0, bits 1 and 2 (each set when its flag is false) or bit 4 of register
    /// 13, leaving its other bits as they are.
    bool SetRegister13Bit0(bool on);
    bool SetRegister13Bits1And2(bool a, bool b);
    bool SetRegister13Bit4(bool on);
    /// 1 when the synthesiser keeps per-channel compensation and holds a channel's table, else 0.
    int GetChannelCompensationStatus();

    /// A delay of -40.92 to 40.92 microseconds, in 10 ns steps (the nanoseconds divided by 10,
    /// cut toward zero). A delay whose steps fall outside -4092 to 4092 is neither clamped nor
    /// sent: the call returns false and logs nothing.
    bool SetChannelDelay(std::chrono::nanoseconds delay);
    /// Two delays of 0 to 40.92 microseconds each, in 10 ns steps as above; when one is below 3
    /// steps, the other grows by what it lacks, so the two paths stay 3 steps apart. A delay
    /// whose steps fall outside 0 to 4092 is neither clamped nor sent: the call returns false
    /// and logs nothing.
    bool SetChannelDelay(std::chrono::nanoseconds first, std::chrono::nanoseconds second);

    /// The calibration tone's phase, amplitude and frequency, converted to the DDS's words.
    bool SetCalibrationTone(const FAP& tone);
    /// Sets bit 13 of the control word, leaving its other bits as they are.
    bool SetControlBit13();
    /// Firmware revision 75 and later; before 83 the channels lock in pairs.
    bool SetCalibrationToneChannelLock(const RFChannel& channel);
    /// As `SetCalibrationToneChannelLock`, clearing the lock; logs and refuses before 75.
    bool ClearCalibrationToneChannelLock(const RFChannel& channel);
    /// True when the channel (every channel for all) is locked; reads register 61 and waits for a
    /// good reply. False before firmware revision 75 or without a good reply.
    bool GetCalibrationToneChannelLock(const RFChannel& channel);

    /// Field 0, 1 or 2 and one of that field's codes.
    bool SetRegister1Selector(int field, int code);
    /// The first duration up to 655.35 microseconds (not negative); the second is held at
    /// 0xFFFF steps of 10 ns.
    bool SetRegister56Timing(std::chrono::nanoseconds first, std::chrono::nanoseconds second);
    /// Writes 1 or 0 to register 79.
    bool SetRegister79(bool on);
    /// Bit 0 to 11, or INT_MAX for a write without a mask.
    bool SetRegister80Bit(int state, int bit);

    /// Writes register 26 whole: level (held to 255) in bits 0 to 7, mode 0, 1 or 2 in bits 8 to
    /// 10 (any other mode gives none), flags A and B in bits 11 and 12.
    bool SetRegister26(int mode, unsigned level, bool flagA, bool flagB);
    /// Each field of register 26 alone: reads the register, and writes it with the field changed
    /// only after a good reply.
    bool SetRegister26Mode(int mode);
    bool SetRegister26Flags(bool flagA, bool flagB);
    bool SetRegister26Level(unsigned level);

    /// Writes the settings to registers 49 to 55 (words 3 and 4 zero).
    bool SetVelocityCompensation(const VelocityCompensation& vc);
    /// Writes zero to the two words from register 54 on.
    bool ClearVelocityCompensation();

    /// Asks for readback 0 (register 52) or 1 (register 53); its value arrives as event
    /// `SignalPathEvent::Register52Value` or `Register53Value`, times 128. Only a good reply
    /// gives a value: a readback the unit refused, flagged or did not answer raises nothing and
    /// is reported by one log line. Each readback keeps one value waiting for its event: a value
    /// that comes before the one waiting has been taken to be raised (while a handler runs, or
    /// while a `RequestReadback` of this object is under way) replaces it. A fast stream of
    /// requests may so give fewer events than answered requests, each with the latest value
    /// then; the two readbacks never replace each other's. False, with one log line, for any
    /// other index or without an identified synthesiser or a connection that takes the request.
    bool RequestReadback(int which);

    /// The frequency offset of one channel, or of all four; the negative form sends the offset's
    /// negative word.
    bool SetFrequencyOffset(MHz offset, const RFChannel& channel);
    bool SetNegativeFrequencyOffset(MHz offset, const RFChannel& channel);

    /// One phase clear of all DDS channels, then automatic phase clearing off.
    bool ClearPhase();
    /// Automatic phase clearing on or off: by a DDS script where scripts are supported, by a
    /// register bit on models without scripts; false on a script model without script support.
    bool SetAutoPhaseClear(bool on);
    /// One sweep per RF channel, in one script (models with script support only).
    bool StartEnhancedTone(const EnhancedTone& channel1, const EnhancedTone& channel2,
                           const EnhancedTone& channel3, const EnhancedTone& channel4);
    /// That sweep on one channel (on all four for all); models with script support only. Stores
    /// the channel's script in place of an earlier one and runs it.
    bool StartEnhancedTone(const RFChannel& channel, const EnhancedTone& tone);
    /// Stops the sweeps started for all channels, or for the one channel, by a stop script and
    /// deletes the scripts; false when no such sweep script is stored or scripts are not supported.
    bool StopEnhancedTone();
    bool StopEnhancedTone(const RFChannel& channel);

    /// Adds or removes a handler of a `SignalPathEvent`; as `IEventTrigger`.
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

    struct NYX_LOCAL Impl;

  private:
    Impl* p_;
};

}  // namespace Nyx
