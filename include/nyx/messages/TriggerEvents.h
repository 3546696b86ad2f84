// Events recorded under a lock and raised after it is released.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "nyx/Export.h"
#include "nyx/messages/IEventTrigger.h"

namespace Nyx {

/// A deferred event. Two forms: `triggerEvents<int, int>` (one or two ints) and
/// `triggerEvents<int, std::vector<unsigned char>>` (an int and bytes).
template <typename P1, typename P2>
struct triggerEvents;

template <>
struct triggerEvents<int, int> {
    /// The event number and its first parameter.
    int event;
    int param;
    /// The second parameter (0 when there is only one) and how many there are, 1 or 2.
    int param2;
    int nParams;

    /// An event with one int, or with two.
    triggerEvents(int ev, int p) : event(ev), param(p), param2(0), nParams(1) {}
    triggerEvents(int ev, int p, int p2) : event(ev), param(p), param2(p2), nParams(2) {}
};

template <>
struct triggerEvents<int, std::vector<unsigned char>> {
    /// The event number, its int and its bytes; `nParams` is always 2.
    int event;
    int param;
    std::vector<unsigned char> param2;
    int nParams;

    /// An event with an int and bytes.
    triggerEvents(int ev, int p, std::vector<unsigned char> bytes)
        : event(ev), param(p), param2(std::move(bytes)), nParams(2) {}
};

/// Raises the recorded events in the order recorded (one-int or two-int form by their count),
/// then clears the record. Call it with no lock of the caller held.
NYX_API void RaiseDeferred(IEventTrigger& trigger, void* sender,
                           std::vector<triggerEvents<int, int>>& events);
/// Raises each recorded bytes event through the bytes form, in order, then clears the record.
NYX_API void RaiseDeferred(IEventTrigger& trigger, void* sender,
                           std::vector<triggerEvents<int, std::vector<unsigned char>>>& events);
/// As above, for a source whose owner a handler may destroy: after each raise, stops unless
/// `goesOn` (which must not touch the owner) says the owner is still there, leaving `events`
/// alone. True when every event was raised and the record cleared.
NYX_API bool RaiseDeferred(IEventTrigger& trigger, void* sender,
                           std::vector<triggerEvents<int, int>>& events,
                           const std::function<bool()>& goesOn);
NYX_API bool RaiseDeferred(IEventTrigger& trigger, void* sender,
                           std::vector<triggerEvents<int, std::vector<unsigned char>>>& events,
                           const std::function<bool()>& goesOn);

}  // namespace Nyx
