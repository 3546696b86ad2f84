// The controller's interrupt-mask bits, shared by every object that listens on one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Nyx {

class IConnectionManager;

/// Counts, per connection, per unit and per bit of the controller's interrupt mask, the
/// listeners that need the bit, so that one object leaving never disables an interrupt another
/// still waits for.
///
/// A connection talks to one unit at a time, while every system its discovery found shares it.
/// A listener names its unit by its system's port string: only claims of the unit the connection
/// has open reach the unit; those of another unit are counted and wait, and are written when
/// their unit is opened (`Reapply`). A bit is cleared only when no listener of the open unit
/// needs it any more, whatever other units' listeners need.
///
/// Every request that sets bits is followed to its answer: a bit whose latest set request the
/// unit refused, flagged with its error bit or left unanswered is not taken (`Taken`), and what
/// would have waited for its interrupt reads the unit's status instead, or refuses. The requests
/// are sent under the claims' own lock, so they reach the unit in the order the counts changed.
namespace InterruptMaskClaims {

/// Counts one more listener of each bit of `bits` for the unit `port` names; when `enable` is
/// set and that unit is the open one, sends the request that sets those bits (every time: the
/// controller may have lost them across a reconnect). A claim of a unit that is not open sends
/// nothing. An empty claim with `enable` counts nothing and sends its request (which changes
/// nothing) to the open unit, followed like the others: set requests all write one register, so
/// an unanswered one would have another's answer taken for it.
void Claim(IConnectionManager* connection, const std::string& port, uint32_t bits, bool enable);

/// Counts up to `count` fewer listeners of each bit of `bits` for that unit. Where that unit is
/// the open one, every bit that no listener of it needs any more afterwards is cleared on the
/// controller (one request); returns whether one was sent.
bool Release(IConnectionManager* connection, const std::string& port, uint32_t bits, int count);

/// Sets every bit that a listener of the unit just opened still needs on the controller again
/// (one request, none when no bit is needed). The connection calls it when it opens: closing
/// cleared the mask, and the listeners that outlived the close, or were made while another unit
/// was open, wait for their interrupts.
void Reapply(IConnectionManager* connection);

/// Whether every bit of `bits` is set on the unit `port` names, as far as the requests tell:
/// that unit is the one open, a listener of it asked for the bit, and the latest request that
/// set it on this opening was not refused, flagged or left unanswered. A request still on its
/// way counts as taken; its failure, once known, takes the bit back.
bool Taken(IConnectionManager* connection, const std::string& port, uint32_t bits);

/// `Taken`, once the requests that set those bits have been answered; the wait ends after
/// `bound` whatever is still on its way (which then counts as not taken). For an operation that
/// chooses its road once, at its start.
bool AwaitTaken(IConnectionManager* connection, const std::string& port, uint32_t bits,
                std::chrono::milliseconds bound);

}  // namespace InterruptMaskClaims

}  // namespace Nyx
