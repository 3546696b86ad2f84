// The controller's interrupt-mask bits, shared by every object that listens on one connection.
#pragma once

#include <cstdint>

namespace Nyx {

class IConnectionManager;

/// Counts, per connection and per bit of the controller's interrupt mask, the listeners that
/// need the bit, so that one object leaving never disables an interrupt another still waits for.
/// The mask requests are sent under the claims' own lock, so they reach the unit in the order
/// the counts changed.
namespace InterruptMaskClaims {

/// Counts one more listener of each bit of `bits`; when `enable` is set, sends the request that
/// sets those bits (every time: the controller may have lost them across a reconnect).
void Claim(IConnectionManager* connection, uint32_t bits, bool enable);

/// Counts up to `count` fewer listeners of each bit of `bits`. Every bit that no listener needs
/// any more afterwards is cleared on the controller (one request); returns whether one was sent.
bool Release(IConnectionManager* connection, uint32_t bits, int count);

/// Sets every bit that a listener still needs on the controller again (one request, none when
/// no bit is needed). The connection calls it when it opens: closing cleared the mask, and the
/// listeners that outlived the close still wait for their interrupts.
void Reapply(IConnectionManager* connection);

/// Listeners of the bit (its index) counted on the connection: whether its interrupt can come.
int Count(IConnectionManager* connection, unsigned bit);

}  // namespace InterruptMaskClaims

}  // namespace Nyx
