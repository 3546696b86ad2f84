#include "connection/exchange/EventRelay.h"

namespace Nyx {

EventRelay::EventRelay() : thread_([this] { Loop(); }) {}

EventRelay::~EventRelay() {
    {
        std::lock_guard<std::mutex> lk(m_);
        running_ = false;
        queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void EventRelay::Post(Raise raise) {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!running_) return;
        queue_.push_back(std::move(raise));
    }
    cv_.notify_all();
}

void EventRelay::Loop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        cv_.wait(lk, [this] { return !queue_.empty() || !running_; });
        if (!running_) return;
        Raise raise = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        try {
            raise();
        } catch (...) {
            // A handler's exception must not end the program from this thread.
        }
        // Released here, before the lock: what it holds may be the owner's to destroy.
        raise = nullptr;
        lk.lock();
    }
}

}  // namespace Nyx
