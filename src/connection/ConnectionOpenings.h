// How many times each connection has opened, for those that watch it across a wait.
#pragma once

#include <cstdint>

namespace Nyx {

class IConnectionManager;

/// A connection can close and open again between two looks at `IsOpen`: whoever watches a unit
/// over time (a playback waiting for its end) notes the count when it starts and takes any
/// change as the connection lost, as a close it saw. The link may now lead to another unit, and
/// what the unit reported meanwhile never arrived.
namespace ConnectionOpenings {

/// The connection is opening (called by the connection before it reports itself open).
void Opened(const IConnectionManager* connection);

/// How many times the connection has opened; 0 for one that never has.
uint64_t Count(const IConnectionManager* connection);

/// The connection goes away; a later one at the same address counts afresh.
void Forget(const IConnectionManager* connection);

}  // namespace ConnectionOpenings

}  // namespace Nyx
