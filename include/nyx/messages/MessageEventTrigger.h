// A connection's message events.
#pragma once

#include "nyx/messages/EventTriggers.h"

namespace Nyx {

/// Event numbers of a connection's `MessageEventTrigger`; the sender is the connection manager.
/// Plain ints, so they pass straight to `Subscribe` and compare with `EventAction`'s event.
/// Every event comes in the int form of `IEventHandler::EventAction` except
/// `ControllerInterrupt`, whose form follows the length of the interrupt report's payload; its
/// first int always holds the interrupt type (the report's address) in bits 16-31:
/// - fewer than 4 bytes: the int form, with the payload's first 16-bit word (low byte first)
///   in bits 0-15, or 0 there for a payload of 0 or 1 byte;
/// - exactly 4 bytes: the two-int form, the first word in bits 0-15 of the first int and the
///   second word in the second int;
/// - more than 4 bytes: the int-and-bytes form, bits 0-15 of the int 0 and the whole payload as
///   the bytes.
/// A handler that overrides only some forms does not see the reports that come in the others.
///
/// Handlers run on the connection's own threads, the parser's for events 3 to 10 (which thread
/// raises each, and what a handler may call there, is told by `IConnectionManager`): a handler
/// on the parser thread never waits there for a reply of the same connection. Raises on
/// different threads run side by side (see `IEventTrigger`).
namespace MessageEvent {
enum Event : int {
    TransferSocketError = 0,   ///< -1: Ethernet transfer socket could not be created
    SendTimeout = 1,           ///< message id
    SendError = 2,             ///< message id
    ResponseOk = 3,            ///< message id: status RX_OK
    ResponseTimeout = 4,       ///< message id: status TIMEOUT_ON_RXCV
    ResponseError = 5,         ///< message id: refused, error flag or unacknowledged
    Reserved = 6,              ///< never raised; receivers count it as a failure
    ResponseInvalid = 7,       ///< message id: bad CRC
    InterlockAlarm = 8,        ///< message id
    UnexpectedByte = 9,        ///< the byte, as a signed 8-bit value
    ControllerInterrupt = 10,  ///< by payload length: one int, two ints, or an int and bytes
    TransferUnsupported = 11,  ///< -1
    TransferBusy = 12,         ///< -1
    TransferComplete = 13,     ///< bytes transferred
    TransferError = 14,        ///< -1: a memory transfer failed, on any transport
};
}  // namespace MessageEvent

}  // namespace Nyx
