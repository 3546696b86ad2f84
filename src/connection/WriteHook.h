// A test hook: how many request writes are under way now, on every connection of the process,
// so that a test can act while a write waits on a stalled link instead of hoping it does.
#pragma once

#include <atomic>

namespace Nyx::TestHooks {

inline std::atomic<int> writesUnderWay{0};

/// Counts one write for as long as it lives.
struct WriteUnderWay {
    WriteUnderWay() { writesUnderWay.fetch_add(1, std::memory_order_relaxed); }
    ~WriteUnderWay() { writesUnderWay.fetch_sub(1, std::memory_order_relaxed); }
    WriteUnderWay(const WriteUnderWay&) = delete;
    WriteUnderWay& operator=(const WriteUnderWay&) = delete;
};

}  // namespace Nyx::TestHooks
