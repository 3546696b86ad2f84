#pragma once
// How the requests of a test ended, as the message events the kit raised tell it.

#include <chrono>
#include <vector>

#include "common/UnitOnLink.h"

namespace Nyx::Testing {

// Events 3, 4, 5 and 7: the one outcome each request has.
inline bool IsOutcome(int event) {
    return event == MessageEvent::ResponseOk || event == MessageEvent::ResponseTimeout ||
           event == MessageEvent::ResponseError || event == MessageEvent::ResponseInvalid;
}

// Events 3, 4, 5, 7 and 8 of one message, in the order raised.
inline std::vector<int> EventsOf(const EventRecorder& rec, int id) {
    std::vector<int> out;
    for (auto& e : rec.Events())
        if ((IsOutcome(e.event) || e.event == MessageEvent::InterlockAlarm) && e.param == id)
            out.push_back(e.event);
    return out;
}

inline bool WaitOutcome(const EventRecorder& rec, int id,
                        std::chrono::milliseconds t = EventRecorder::kEventWait) {
    return rec.WaitFor(
        [&](const std::vector<RecordedEvent>& ev) {
            for (auto& e : ev)
                if (IsOutcome(e.event) && e.param == id) return true;
            return false;
        },
        t);
}

}  // namespace Nyx::Testing
