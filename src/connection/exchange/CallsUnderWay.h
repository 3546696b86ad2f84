// Request calls of an operation under way on its callers' threads while its worker raises what
// they asked for.
#pragma once

#include <condition_variable>
#include <mutex>

namespace Nyx {

/// Counts an operation's request calls under way on its callers' threads.
///
/// Such a call asks the unit for a value that the operation's worker raises, and the reply may
/// come before the call returns; a handler that hears it may destroy the operation. So the
/// worker raises nothing while a call is under way (it tests `None` under its lock), and a call
/// lets the worker go as its very last act, under that lock: once the lock is released it
/// touches nothing of the operation. No thread waits for a handler: a call only holds the
/// raises for as long as it takes to queue its request. A call made from one of the worker's
/// own handlers ends before that handler returns, so it never holds its own worker.
class CallsUnderWay {
  public:
    /// The worker's lock and the condition it waits on.
    CallsUnderWay(std::mutex& m, std::condition_variable& cv) : m_(m), cv_(cv) {}
    CallsUnderWay(const CallsUnderWay&) = delete;
    CallsUnderWay& operator=(const CallsUnderWay&) = delete;

    /// One call, from its first line to its last: declare it first in the call.
    class Call {
      public:
        explicit Call(CallsUnderWay& calls) : calls_(calls) {
            std::lock_guard<std::mutex> lk(calls_.m_);
            ++calls_.count_;
        }
        ~Call() {
            std::lock_guard<std::mutex> lk(calls_.m_);
            --calls_.count_;
            // Under the lock: the worker cannot raise, nor the operation go, before it is
            // released.
            calls_.cv_.notify_all();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

      private:
        CallsUnderWay& calls_;
    };

    /// Under the worker's lock: whether the worker may raise.
    bool None() const { return count_ == 0; }

  private:
    std::mutex& m_;
    std::condition_variable& cv_;
    int count_ = 0;
};

}  // namespace Nyx
