// A test hook: runs in a connection being destroyed once it has closed and before it stops the
// thread that raises its transfer ends, so that a test can hold a handler in that window.
#pragma once

#include <atomic>

namespace Nyx::TestHooks {

/// Called with no lock held; null (the default) calls nothing.
inline std::atomic<void (*)()> retiring{nullptr};

}  // namespace Nyx::TestHooks
