// The routines' wait for an operation to end: in 50 ms steps, never longer than a bound taken
// from the operation's size and the connection's time-outs, and never past a lost connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include "nyx/connection/IConnectionManager.h"

namespace Nyx::App {

enum class WaitEnd { Ended, TimedOut, ConnectionLost };

/// Longest time an operation of `messages` exchanges may take before the routine stops
/// waiting: every exchange may use up the send and the receive time-out, and a few more are
/// allowed for the operation's set-up and ending.
std::chrono::milliseconds OperationBound(const ConnectionTimeouts& timeouts, std::size_t messages);

/// The connection's time-outs, or the kit's defaults without a connection.
ConnectionTimeouts TimeoutsOf(const IConnectionManager* connection);

/// Sleeps 50 ms at a time while `busy` holds. Ends early when the connection is missing or
/// closed (the operation's replies will not come) and when the bound has passed.
WaitEnd WaitWhileBusy(const std::function<bool()>& busy, const IConnectionManager* connection,
                      std::chrono::milliseconds bound);

/// Says on the console why a wait ended without its operation's outcome; nothing for `Ended`.
void ReportWaitEnd(std::ostream& out, WaitEnd end, const std::string& operation,
                   std::chrono::milliseconds bound);

}  // namespace Nyx::App
