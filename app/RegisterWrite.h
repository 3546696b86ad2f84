// One controller register write from the console dialogue, with a wait for its reply that
// always ends.
#pragma once

#include <cstdint>
#include <string>

namespace Nyx {
class IConnectionManager;
}

namespace Nyx::App {

enum class WriteOutcome {
    Done,          ///< the controller acknowledged the write
    NotConnected,  ///< the connection is not (or no longer) open
    NoReply,       ///< the request could not be sent, or its reply never came
    Refused,       ///< the controller answered but refused or flagged the write
    BadReply       ///< the reply arrived damaged (CRC)
};

/// Why a write failed, for the console; empty for `Done`.
std::string Describe(WriteOutcome outcome);

/// Writes one 16-bit value to a controller register and waits for the reply. The wait sleeps
/// between looks and ends when the reply is complete, when the connection reports the message
/// as failed (send error or time-out, reply time-out), when the connection closes, or after the
/// connection's own send and receive time-outs have passed in any case.
WriteOutcome WriteControllerRegister(IConnectionManager& connection, uint16_t reg, uint16_t value);

}  // namespace Nyx::App
