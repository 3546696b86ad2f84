#pragma once
// Scenarios run under a watchdog, and a handler that holds the thread it runs on, for the
// suites of handlers that call the kit back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "nyx/messages/IEventHandler.h"

namespace Nyx::Testing {

// Runs a scenario on a thread of its own. One that has not ended within the (generous) bound
// is hung: the test fails and the process ends, rather than the suite stalling on it.
inline void Watched(const std::function<void()>& scenario,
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

// Holds the thread of its first call until released, as a handler that takes its time would;
// later calls pass. Says when the first call has begun.
class Gate : public IEventHandler {
  public:
    using IEventHandler::EventAction;
    void EventAction(void*, const int, const int) override {
        calls.fetch_add(1);
        if (entered_.exchange(true)) return;
        enteredP_.set_value();
        release_.wait_for(std::chrono::seconds(120));
    }
    bool WaitEntered(std::chrono::seconds bound = std::chrono::seconds(20)) {
        return entered_f_.wait_for(bound) == std::future_status::ready;
    }
    void Release() {
        if (!released_.exchange(true)) releaseP_.set_value();
    }
    ~Gate() override { Release(); }
    std::atomic<int> calls{0};

  private:
    std::atomic<bool> entered_{false};
    std::atomic<bool> released_{false};
    std::promise<void> enteredP_;
    std::shared_future<void> entered_f_ = enteredP_.get_future().share();
    std::promise<void> releaseP_;
    std::shared_future<void> release_ = releaseP_.get_future().share();
};

// Runs an action at the first call for one event number (any, for -1), on the thread that
// raises it, and says when it has run.
class ActOnce : public IEventHandler {
  public:
    ActOnce(int event, std::function<void()> act) : event_(event), act_(std::move(act)) {}
    using IEventHandler::EventAction;
    void EventAction(void*, const int event, const int) override { Call(event); }
    void EventAction(void*, const int event, const double) override { Call(event); }
    bool WaitActed(std::chrono::seconds bound = std::chrono::seconds(20)) {
        return acted_.wait_for(bound) == std::future_status::ready;
    }
    // Calls for any event after the action had run.
    int CallsAfter() const { return after_.load(); }

  private:
    void Call(int event) {
        if (done_.load()) {
            after_.fetch_add(1);
            return;
        }
        if ((event_ >= 0 && event != event_) || done_.exchange(true)) return;
        act_();
        actedP_.set_value();
    }
    const int event_;
    std::function<void()> act_;
    std::atomic<bool> done_{false};
    std::atomic<int> after_{0};
    std::promise<void> actedP_;
    std::shared_future<void> acted_ = actedP_.get_future().share();
};

}  // namespace Nyx::Testing
