#pragma once
// A watchdog for scenarios with threads: one that hangs fails the test and ends the process
// rather than stalling the suite.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace Nyx::Testing {

// Runs a scenario on a thread of its own. One that has not ended within the (generous) bound
// is hung: the test fails and the process ends, rather than the suite stalling on it.
inline void Bounded(const std::function<void()>& scenario,
                    std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::thread t([&] {
        struct Ends {
            std::promise<void>& p;
            ~Ends() { p.set_value(); }
        } ends{ended};
        scenario();
    });
    if (done.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "The scenario hung: a wait in the kit never ended\n");
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    t.join();
}

}  // namespace Nyx::Testing
