#pragma once
// An operation's handler that starts the operation again from inside its own end event, as a
// user who runs one pass after another would.

#include <atomic>
#include <functional>
#include <set>
#include <utility>

#include "common/UnitOnLink.h"

namespace Nyx::Testing {

// Records every event it hears; on the first of the given end events it calls `restart` there
// and then, on the thread raising that end, and keeps what it returned.
class RestartOnEnd : public EventRecorder {
  public:
    RestartOnEnd(std::set<int> ends, std::function<bool()> restart)
        : ends_(std::move(ends)), restart_(std::move(restart)) {}

    // -1 before the first end, then 1 when the start from the handler was accepted, 0 when not.
    int Accepted() const { return accepted_; }
    // Waits until two ends have come (the first run's and the restarted run's).
    bool BothEnded(std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
        return WaitFor(
            [this](const std::vector<RecordedEvent>& ev) {
                std::size_t n = 0;
                for (const auto& e : ev) n += ends_.count(e.event);
                return n >= 2;
            },
            bound);
    }

  protected:
    void OnEvent(const RecordedEvent& e) override {
        if (ends_.count(e.event) == 0 || tried_.exchange(true)) return;
        accepted_ = restart_() ? 1 : 0;
    }

  private:
    const std::set<int> ends_;
    const std::function<bool()> restart_;
    std::atomic<bool> tried_{false};
    std::atomic<int> accepted_{-1};
};

}  // namespace Nyx::Testing
