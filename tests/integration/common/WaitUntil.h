#pragma once
// Polls a state until it holds, within a bound generous enough for a loaded sanitizer run.

#include <chrono>
#include <functional>
#include <thread>

namespace Nyx::Testing {

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace Nyx::Testing
