/*
 * Runs posted actions one at a time on a thread of the relay, which takes them from a queue in the
 * shared State. Posting sorts each action into that queue, into the kept list while a hold is
 * alive and an end waits, or drops it when the backlog is full. The last hold to go moves the kept
 * actions to the back of the queue and wakes the thread. Stop sets a flag that makes later posts
 * do nothing, empties both lists and then joins the thread, or detaches it when called from an
 * action.
 */
#include "connection/exchange/EventRelay.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "messages/privateutil.h"
#include "nyx/messages/IEventTrigger.h"

namespace Nyx {

// Shared with the thread, which keeps it alive after a relay destroyed from one of its actions.
struct EventRelay::State {
    // Guards both lists, the hold count and the two flags; no action runs while it is held, so an
    // action may itself post, hold or stop.
    std::mutex m;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    // Kept back by holds: an end posted while one lives, and whatever was posted after it.
    std::deque<std::function<void()>> kept;
    int holds = 0;
    bool stopped = false;
    bool dropping = false;

    static void Run(const std::shared_ptr<State>& s) {
        std::unique_lock<std::mutex> lk(s->m);
        for (;;) {
            s->wake.wait(lk, [&] { return s->stopped || !s->queue.empty(); });
            // Checked before the queue is looked at, so a stop wins over actions still waiting.
            if (s->stopped) return;
            std::function<void()> action = std::move(s->queue.front());
            s->queue.pop_front();
            lk.unlock();
            // An exception that left the thread function would end the process, so a failing
            // handler is logged and the next action still runs.
            try {
                action();
            } catch (const std::exception& e) {
                LogNoThrow([&] { NYX_LOG(error) << "Event handler failed: " << e.what(); });
            } catch (...) {
                LogNoThrow([] { NYX_LOG(error) << "Event handler failed"; });
            }
            // Destroys the captured objects while the lock is free; a captured Hold, for one,
            // locks the same mutex in its destructor.
            action = nullptr;
            lk.lock();
        }
    }
};

EventRelay::EventRelay() : state_(std::make_shared<State>()) {
    // The thread captures the shared state and not the relay, so it can go on after the relay is
    // gone.
    thread_ = std::thread([state = state_] { State::Run(state); });
}

EventRelay::~EventRelay() {
    Stop();
}

void EventRelay::Post(std::function<void()> action, Backlog backlog) {
    Enqueue(std::move(action), backlog, false);
}

void EventRelay::PostEnd(std::function<void()> action) {
    Enqueue(std::move(action), Backlog::Keep, true);
}

void EventRelay::Enqueue(std::function<void()> action, Backlog backlog, bool end) {
    State& s = *state_;
    bool drop = false;
    bool warn = false;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lk(s.m);
        if (s.stopped) return;
        if (backlog == Backlog::MayDrop) {
            // What waits behind a kept end counts too: it all runs once the hold goes.
            drop = s.queue.size() + s.kept.size() >= kMaxPending;
            // Only the first drop of a run warns; a droppable action that fits again clears the
            // flag, while actions to keep leave it alone.
            warn = drop && !s.dropping;
            s.dropping = drop;
        }
        if (!drop) {
            // With a hold alive, posting progress A, end B and progress C queues A at once and
            // keeps B and C in that order.
            if (s.holds > 0 && (end || !s.kept.empty())) {
                // Behind a kept end nothing may overtake it, progress included.
                s.kept.push_back(std::move(action));
            } else {
                s.queue.push_back(std::move(action));
                queued = true;
            }
        }
    }
    if (warn) {
        // Logged after the lock is released, so a slow log holds up neither the relay's thread nor
        // other posters.
        LogNoThrow([] {
            NYX_LOG(warning) << "Events dropped: the handlers fall behind by " << kMaxPending
                             << " events";
        });
    }
    if (queued) s.wake.notify_one();
}

EventRelay::Hold EventRelay::HoldEnds() {
    {
        std::lock_guard<std::mutex> lk(state_->m);
        ++state_->holds;
    }
    return Hold(state_);
}

EventRelay::Hold::Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}

EventRelay::Hold::~Hold() {
    if (!state_) return;  // moved from
    State& s = *state_;
    bool released = false;
    {
        std::lock_guard<std::mutex> lk(s.m);
        // Holds nest, so with two alive the first to go only lowers the count to 1 and the kept
        // actions stay where they are.
        if (--s.holds == 0 && !s.kept.empty()) {
            if (!s.stopped) {
                for (auto& a : s.kept) s.queue.push_back(std::move(a));
                released = true;
            }
            s.kept.clear();
        }
    }
    if (released) s.wake.notify_one();
}

void EventRelay::Raise(IEventTrigger& trigger, void* sender, int event, int param,
                       Backlog backlog) {
    // The trigger is captured by reference and the sender as a bare pointer, so both must live
    // until the action has run or Stop has dropped it.
    Post([&trigger, sender, event, param] { trigger.Trigger(sender, event, param); }, backlog);
}

void EventRelay::Raise(IEventTrigger& trigger, void* sender, int event, int param,
                       std::vector<uint8_t> bytes) {
    Post([&trigger, sender, event, param, bytes = std::move(bytes)] {
        trigger.Trigger(sender, event, param, bytes);
    });
}

void EventRelay::RaiseEnd(IEventTrigger& trigger, void* sender, int event, int param) {
    PostEnd([&trigger, sender, event, param] { trigger.Trigger(sender, event, param); });
}

void EventRelay::Stop() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lk(s.m);
        s.stopped = true;
        s.queue.clear();
        s.kept.clear();
    }
    s.wake.notify_all();
    if (!thread_.joinable()) return;
    // A thread cannot join itself, so a stop from inside an action has to take the other branch.
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Called from an action: the thread finishes it and ends on its own, holding only the
        // shared state.
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace Nyx
