// A test hook: holds the parser thread's time-out pass at the moment a request is due, as a
// busy machine would, so that a test can show what is written meanwhile.
#pragma once

#include <atomic>
#include <chrono>

namespace Nyx::TestHooks {

/// How long the parser waits before a time-out pass that has a request to time out; 0 (the
/// default) skips the look altogether.
inline std::atomic<std::chrono::milliseconds> parserTimeoutHold{std::chrono::milliseconds(0)};

}  // namespace Nyx::TestHooks
