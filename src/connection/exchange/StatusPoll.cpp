/*
 * Repeatedly sleeps through the caller's pause function, reads the control word and tests the
 * watched bits, so stopping, a bad reply, success and time-out each leave the loop at their own
 * point.
 */
#include "connection/exchange/StatusPoll.h"

#include "connection/exchange/Exchange.h"
#include "connection/exchange/SynthesiserWrites.h"

namespace Nyx {

namespace {
// A measurement on the unit takes a few milliseconds; this many message bounds leave a slow
// link ample room.
constexpr int kMeasurementExchanges = 8;
}  // namespace

StatusPollResult PollControlBitsClear(IConnectionManager* connection, uint16_t bits,
                                      std::chrono::milliseconds interval,
                                      std::chrono::steady_clock::duration bound,
                                      const std::function<bool(std::chrono::milliseconds)>& pause) {
    if (connection == nullptr) return StatusPollResult::Failed;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (!pause(interval)) return StatusPollResult::Stopped;
        const auto word = ReadControlWord(connection);
        if (!word) return StatusPollResult::Failed;
        if ((*word & bits) == 0) return StatusPollResult::Clear;
        // The deadline is tested only after a reading that still shows a watched bit set, so even
        // a zero bound gets one pause and one read, and a late success still counts as Clear.
        if (std::chrono::steady_clock::now() >= deadline) return StatusPollResult::TimedOut;
    }
}

std::chrono::milliseconds MeasurementBound(const IConnectionManager& connection) {
    return MessageBound(connection) * kMeasurementExchanges;
}

}  // namespace Nyx
