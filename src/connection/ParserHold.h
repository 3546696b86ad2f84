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

/// When the parser last planned its time-out pass for a waiting request's time-out (steady
/// clock, nanoseconds since its epoch), so that a test can tell the pass runs at the deadline
/// without timing it; a test clears it first.
inline std::atomic<int64_t> parserPassPlannedAt{0};

}  // namespace Nyx::TestHooks
