// Test hooks on the parser thread's time-out pass: one holds it at the moment a request is due,
// as a busy machine would, so that a test can show what is written meanwhile; one shows when
// the pass is planned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Nyx::TestHooks {

/// How long the parser waits before a time-out pass that has a request to time out; 0 (the
/// default) skips the look altogether.
inline std::atomic<std::chrono::milliseconds> parserTimeoutHold{std::chrono::milliseconds(0)};

/// The earliest time-out pass a parser planned for a waiting request's time-out since a test
/// cleared this (steady clock, nanoseconds since its epoch; 0: none), so that a test can tell the
/// pass runs at the deadline without timing it.
inline std::atomic<int64_t> parserPassPlannedAt{0};

inline void PassPlanned(std::chrono::steady_clock::time_point due) {
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    int64_t seen = parserPassPlannedAt.load(std::memory_order_relaxed);
    while ((seen == 0 || ns < seen) && !parserPassPlannedAt.compare_exchange_weak(seen, ns)) {
    }
}

}  // namespace Nyx::TestHooks
