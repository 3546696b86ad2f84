// Waiting for the unit to clear a control-word bit the host set to start a piece of work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "nyx/connection/IConnectionManager.h"

namespace Nyx {

/// How a wait for a control-word bit ended.
enum class StatusPollResult {
    Clear,     ///< the unit cleared the bits: its work is done
    Failed,    ///< a status read had no good two-byte reply
    TimedOut,  ///< the bits stayed set past the bound
    Stopped,   ///< the owner is shutting down
};

/// Reads the control word (function code 5 at its whole-word address) every `interval` until
/// none of `bits` is set. `pause` waits one interval and returns false when the owner is being
/// stopped, which ends the wait at once; it is called before every read, so the unit gets one
/// interval to act before the first. A unit that never clears the bits ends the wait after
/// `bound`: nothing the unit does may hold a worker (or a destructor joining it) forever.
StatusPollResult PollControlBitsClear(IConnectionManager* connection, uint16_t bits,
                                      std::chrono::milliseconds interval,
                                      std::chrono::steady_clock::duration bound,
                                      const std::function<bool(std::chrono::milliseconds)>& pause);

/// The bound for a unit's measurement: the exchanges it may take, each bounded by the
/// connection's time-outs. Generous, so that a slow link never cuts a real measurement short.
std::chrono::milliseconds MeasurementBound(const IConnectionManager& connection);

}  // namespace Nyx
