// The unit's diagnostic measurements and its sensor and register readings.
#pragma once

#include <map>
#include <memory>

#include "nyx/Export.h"
#include "nyx/messages/IEventHandler.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

class NyxSystem;

/// Events of `Diagnostics`, raised with the diagnostics object as sender. What each sensor,
/// register and measured quantity stands for, and its physical unit, is the unit's: the kit
/// only scales the numbers as said here.
namespace DiagnosticsEvent {
enum Event : int {
    /// double: the top nine bits of the sensor's 16-bit word, which count half units, divided
    /// by 2: the reading in the sensor's own units, in steps of 0.5 (0 to 255.5).
    Sensor1Reading = 0,
    Sensor2Reading = 1,  ///< double: the second sensor's reading, as `Sensor1Reading`
    /// double: the register's unsigned 32-bit value, which counts tenths, divided by 10 (steps
    /// of 0.1).
    Register208Reading = 2,
    Register224Reading = 3,  ///< double: as `Register208Reading`
    Register240Reading = 4,  ///< double: as `Register208Reading`
    MeasurementDone = 5,  ///< raised twice: int 0, then double 0.0; no word was in error
    RequestFailed = 6,    ///< int: the reading's message id, or 0 for a failed measurement
    ChannelError = 7,     ///< int: index of a result word in error (0-7 block A, 8-15 block B)
};
}  // namespace DiagnosticsEvent

/// Reads a unit's diagnostics.
///
/// A measurement asks the unit to measure, waits on a thread of its own until the unit reports
/// it finished, reads the two result blocks and keeps their words as percentages of full scale;
/// it ends with `MeasurementDone`, with one `ChannelError` for each word the unit flagged, or
/// with `RequestFailed` (0) when the unit did not take the start, a read failed, or the unit did
/// not finish within a bound derived from the connection's time-outs. The set-up of the two
/// blocks goes to the unit once, when the object is built (or at the first start, when the unit
/// was not open then); a unit that refused, flagged or did not answer it measures nothing, so
/// every measurement of this object then ends with `RequestFailed` (0) and one log line saying
/// so, without a start being sent: build the object anew to send the set-up again. Sensor and
/// register readings are queued without waiting; their values arrive as events.
///
/// Threads: a measurement's events come on the measurement thread, the readings' on another
/// thread of the object; never on a connection's thread, and with no lock of the object held.
/// The two threads' events may come at the same time. A handler may make blocking kit calls,
/// start the next measurement (the last one no longer counts as running when its end is
/// raised) or ask for the next reading, and may destroy the object, on either thread: the
/// object's threads then end on their own once the handler returns, and no handler is called
/// after the destructor has returned.
class NYX_API Diagnostics {
  public:
    /// Keys of the measurement: 4 × quantity + channel − 1, quantities 0 to 2, channels 1 to 4.
    enum MEASURE : int {
        Quantity0Channel1 = 0,
        Quantity0Channel2,
        Quantity0Channel3,
        Quantity0Channel4,
        Quantity1Channel1,
        Quantity1Channel2,
        Quantity1Channel3,
        Quantity1Channel4,
        Quantity2Channel1,
        Quantity2Channel2,
        Quantity2Channel3,
        Quantity2Channel4,
    };

    /// Sends the set-up of both measurement blocks (when the system's unit is the open one) and
    /// starts the measurement thread.
    explicit Diagnostics(NyxSystem& system);
    /// Stops the object's threads, waiting for a handler running on them; from a handler it
    /// returns at once. No event comes once it has begun.
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    /// Adds or removes a handler; as `IEventTrigger`.
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

    /// Starts one measurement. True when it was started, or when one is already running (that
    /// one goes on; nothing is sent). False, with one log line and no event, on a closed
    /// connection, without a synthesiser or when the start cannot be queued.
    bool StartMeasurement();
    /// The last measurement's values, each the low 12 bits of its result word as a percentage
    /// of full scale (4095 is 100 %); while one runs, the values from before it.
    std::map<MEASURE, Percent> GetMeasurements() const;

    /// Queues a reading of sensor 1 or 2; any other selector is refused. False, with one log
    /// line saying why, for another selector, without an open connection or an identified
    /// synthesiser, or when the connection takes no request. A reading the unit refused,
    /// flagged or did not answer gives no value: one log line and `RequestFailed`.
    bool RequestSensorReading(const int& selector);
    /// Queues a readback of register 208, 224 or 240 (selector 0, 1, 2); refused and reported
    /// as `RequestSensorReading`.
    bool RequestRegisterReading(const int& selector);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
