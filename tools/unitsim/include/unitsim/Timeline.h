#pragma once
// The unit's own clock and the actions it has planned on it. Everything the unit does by itself
// (a playback that ends, a measurement that finishes, a bit that clears, an interrupt it raises)
// is an action due at a unit time, so a test decides when time passes and runs fast and the
// same way every time.
//
// Not thread-safe on its own: it lives in the unit's state and is used under the unit's lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace Nyx::Sim {

struct UnitState;

// Time on the unit's clock, counted from the unit's start.
using UnitTime = std::chrono::microseconds;

class Timeline {
  public:
    using Action = std::function<void(UnitState&)>;
    using Id = uint64_t;

    UnitTime Now() const { return now_; }

    // Plans an action; actions due at the same time run in the order they were planned. A time
    // already past runs at the next chance the unit gets (its next request or clock step).
    Id At(UnitTime when, Action action);
    Id After(UnitTime delay, Action action) { return At(now_ + delay, std::move(action)); }
    // False when the action already ran or was cancelled.
    bool Cancel(Id id);
    bool Pending(Id id) const;
    std::size_t PendingCount() const { return events_.size(); }

    // For the unit: the earliest action due at or before `until`, taken off the plan, with the
    // clock set to its due time (never backwards). Once nothing more is due the clock moves on
    // to `until` through Settle.
    std::optional<Action> TakeDue(UnitTime until);
    void Settle(UnitTime until);
    std::optional<UnitTime> NextDue() const;

  private:
    struct Event {
        Id id;
        Action action;
    };
    UnitTime now_{0};
    Id nextId_ = 1;
    // A multimap keeps equal keys in insertion order.
    std::multimap<UnitTime, Event> events_;
};

}  // namespace Nyx::Sim
