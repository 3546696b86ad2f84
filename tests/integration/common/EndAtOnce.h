#pragma once
// A controller that ends each playback the moment it starts: the end interrupt follows the
// start command's reply at once, so an end can be read while the start is still being raised.

#include "unitsim/Unit.h"

namespace Nyx::Testing {

inline void EndEveryPlaybackAtOnce(Sim::Unit& unit) {
    unit.SetHandler(17, [](Sim::UnitState& s, const Sim::Request& r) {
        Sim::Answer a = Sim::Answer::Ack();
        if (r.read) {
            a.payload = s.Space(17).Read(r.addr, r.len);
        } else {
            s.Space(17).Write(r.addr, r.payload);
            // 53: the playback command register.
            if (r.addr == 53) a.interrupts.push_back(Sim::InterruptFrame(0));
        }
        return a;
    });
}

}  // namespace Nyx::Testing
