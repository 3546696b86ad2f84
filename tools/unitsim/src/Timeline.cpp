/*
 * Keeps planned actions sorted by due time and moves its clock only forward; a caller drains
 * TakeDue and then calls Settle, as Unit::RunUntilLocked does.
 */
#include "unitsim/Timeline.h"

#include <algorithm>

namespace Nyx::Sim {

Timeline::Id Timeline::At(UnitTime when, Action action) {
    const Id id = nextId_++;
    events_.emplace(when, Event{id, std::move(action)});
    return id;
}

bool Timeline::Cancel(Id id) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->second.id != id) continue;
        events_.erase(it);
        return true;
    }
    return false;
}

bool Timeline::Pending(Id id) const {
    return std::any_of(events_.begin(), events_.end(),
                       [id](const auto& e) { return e.second.id == id; });
}

std::optional<Timeline::Action> Timeline::TakeDue(UnitTime until) {
    if (events_.empty() || events_.begin()->first > until) return std::nullopt;
    auto it = events_.begin();
    // The action sees its own due time as the present, but one planned in the past does not turn
    // the clock back.
    now_ = std::max(now_, it->first);
    Action a = std::move(it->second.action);
    // Removed before it runs.
    events_.erase(it);
    return a;
}

void Timeline::Settle(UnitTime until) {
    now_ = std::max(now_, until);
}

std::optional<UnitTime> Timeline::NextDue() const {
    if (events_.empty()) return std::nullopt;
    return events_.begin()->first;
}

}  // namespace Nyx::Sim
