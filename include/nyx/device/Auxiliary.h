// The unit's auxiliary inputs and outputs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "nyx/Export.h"
#include "nyx/messages/IEventHandler.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

class NyxSystem;

/// Events of `Auxiliary`, raised on its measurement thread with the auxiliary object as sender.
namespace AuxiliaryEvent {
enum Event : int {
    MeasurementFinished = 0,  ///< raised twice: int 0, then double 0.0; the readings are new
    MeasurementFailed = 1,    ///< int 0: the unit did not take the set-up or the start, did
                              ///< not finish in time, or a read failed; the readings keep
                              ///< their old values
};
}  // namespace AuxiliaryEvent

/// Measures the unit's external analogue inputs and drives its auxiliary outputs.
///
/// A measurement sets the sampling bit of the control word, waits on a thread of its own until
/// the unit clears it (bounded by the connection's time-outs), reads the samples and keeps the
/// two inputs as percentages of full scale. The inputs' set-up goes to the unit once, when the
/// object is built (or at the first measurement, when the unit was not open then); a unit that
/// refused, flagged or did not answer it samples nothing, so every measurement of this object
/// then ends with `MeasurementFailed` and one log line saying so, without a start being sent:
/// build the object anew to send the set-up again. The setters queue their requests without
/// waiting.
///
/// Threads: the events come on the measurement thread, never on a connection's thread, with no
/// lock of the object held. A handler may make blocking kit calls and start the next
/// measurement (the last one no longer counts as running when its end is raised), and may
/// destroy the object: the measurement thread then ends on its own once the handler returns,
/// and no handler is called after the destructor has returned.
class NYX_API Auxiliary {
  public:
    /// The two external analogue inputs, the keys of `GetAnalogueInputs`.
    enum EXT_ANLG_INPUT : int { EXT_ANLG_1 = 0, EXT_ANLG_2 = 1 };

    /// Sends the inputs' set-up (when the system's unit is the open one) and starts the
    /// measurement thread.
    explicit Auxiliary(NyxSystem& system);
    /// Stops the measurement thread and joins it, waiting for a handler running on it; from a
    /// handler it returns at once. No event comes once it has begun.
    ~Auxiliary();
    Auxiliary(const Auxiliary&) = delete;
    Auxiliary& operator=(const Auxiliary&) = delete;

    /// Starts one measurement. True when it was started, or when one is already running (that
    /// one goes on; nothing is sent). False, with one log line and no event, on a closed
    /// connection, without a synthesiser or when the start cannot be queued.
    bool MeasureAnalogueInputs();
    /// A copy of the readings of the last complete measurement.
    std::map<EXT_ANLG_INPUT, Percent> GetAnalogueInputs() const;

    /// Sets the analogue output to a share of full scale.
    bool SetAnalogueOutput(const Percent& level);
    /// Writes a 4-bit field (selector 0, 1 or 2) of register 17, leaving the other fields as
    /// they are. Any other selector is refused without sending.
    bool SetControlNibble(const int& selector, const int16_t& value);
    /// Writes register 30, then the selector into the control word's bits 8 to 11.
    bool SetRegister30(const int16_t& value, const uint16_t& selector = 0);

    /// Adds or removes a handler; as `IEventTrigger`.
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
