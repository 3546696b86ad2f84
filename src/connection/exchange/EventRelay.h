// Raising an operation's events on a thread of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Nyx {

/// Raises an operation's events on a thread of its own, one after another in the order they
/// were posted, with no lock of the relay held. For operations whose outcomes arrive on a
/// connection's threads: their handlers then run off those threads, so they may make blocking
/// kit calls and start the operation again (what such a handler posts runs after it returns).
/// A raise must not destroy the relay's owner.
class EventRelay {
  public:
    using Raise = std::function<void()>;

    EventRelay();
    /// Stops the thread: raises still queued are dropped, and once it returns none is running.
    ~EventRelay();
    EventRelay(const EventRelay&) = delete;
    EventRelay& operator=(const EventRelay&) = delete;

    void Post(Raise raise);

  private:
    void Loop();

    std::mutex m_;
    std::condition_variable cv_;
    bool running_ = true;
    std::deque<Raise> queue_;
    std::thread thread_;  // last: started once everything above exists
};

}  // namespace Nyx
