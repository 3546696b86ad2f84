// Whether a system's unit is the one its connection has open.
#pragma once

namespace Nyx {

class NyxSystem;

/// For an operation's start, and for every call that sends to the unit: true, after one error
/// line naming the operation and the system's unit, when the system's connection is open to
/// another unit. A connection talks to one unit at a time (every system its discovery found
/// shares it), so whatever this call sent would reach that other unit. False when the unit is
/// the open one, and for a closed or missing connection, which the caller refuses in its own
/// words.
bool RefusedForAnotherUnit(const NyxSystem& system, const char* operation);

}  // namespace Nyx
