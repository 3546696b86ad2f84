#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "nyx/messages/IEventHandler.h"
#include "nyx/messages/IEventTrigger.h"
#include "nyx/messages/TriggerEvents.h"

namespace Nyx {

namespace {

// Handlers are made on several threads.
std::atomic<int> nextHandlerId{1};

}  // namespace

IEventHandler::IEventHandler() : id_(nextHandlerId.fetch_add(1)) {}
IEventHandler::IEventHandler(const IEventHandler& other) = default;
IEventHandler& IEventHandler::operator=(const IEventHandler& other) = default;
IEventHandler::~IEventHandler() = default;

void IEventHandler::EventAction(void*, const int, const int, std::vector<uint8_t>) {}
void IEventHandler::EventAction(void*, const int, const double) {}
void IEventHandler::EventAction(void*, const int, const int, const int) {}
void IEventHandler::EventAction(void*, const int, const int) {}

struct IEventTrigger::State {
    std::mutex m;
    // Signalled when a raise ends, for the waits of the other operations.
    std::condition_variable idle;
    std::vector<std::vector<IEventHandler*>> lists;
    // Set by the destructor: nothing more is called, and a raise in progress stops.
    bool dead = false;
    // The thread raising now, and how deep its raises nest (a handler raising again).
    std::thread::id raiser;
    int depth = 0;
    // Threads waiting for the raises to end (unsubscribing, destroying): a new raise lets them
    // go first, so that a thread raising without pause cannot keep them waiting.
    int waiting = 0;
    // Entries removed during a raise are blanked, so that the raise's walk keeps its place;
    // they are dropped when the outermost raise ends.
    bool blanked = false;

    bool InRange(int event) const {
        return event >= 0 && static_cast<std::size_t>(event) < lists.size();
    }
    // Waits until no other thread is raising; returns with the lock held.
    void AwaitOwnTurn(std::unique_lock<std::mutex>& lk) {
        const std::thread::id me = std::this_thread::get_id();
        ++waiting;
        idle.wait(lk, [&] { return depth == 0 || raiser == me; });
        --waiting;
    }
    void DropBlanked() {
        if (!blanked) return;
        for (auto& list : lists) list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
        blanked = false;
    }
};

IEventTrigger::IEventTrigger() : state_(std::make_shared<State>()) {}

IEventTrigger::~IEventTrigger() {
    State& s = *state_;
    std::unique_lock<std::mutex> lk(s.m);
    // From a handler this thread is the raiser and does not wait for itself; its raise sees the
    // flag and stops, and the shared state outlives this object until the raise has returned.
    s.AwaitOwnTurn(lk);
    s.dead = true;
    if (s.depth == 0) s.lists.clear();
    lk.unlock();
    s.idle.notify_all();
}

void IEventTrigger::InitialiseEvents(int count) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->lists.assign(static_cast<std::size_t>(count < 0 ? 0 : count), {});
}

void IEventTrigger::Subscribe(int event, IEventHandler* handler) {
    // A null handler would only fail later, on the raising thread.
    if (handler == nullptr) return;
    std::lock_guard<std::mutex> lock(state_->m);
    if (!state_->InRange(event)) return;
    state_->lists[static_cast<std::size_t>(event)].push_back(handler);
}

void IEventTrigger::Unsubscribe(int event, IEventHandler* handler) {
    if (handler == nullptr) return;
    const std::shared_ptr<State> keep = state_;
    State& s = *keep;
    std::unique_lock<std::mutex> lk(s.m);
    if (!s.InRange(event)) return;
    // Once this returns the handler is not running on another thread and will not be called.
    s.AwaitOwnTurn(lk);
    std::vector<IEventHandler*>& list = s.lists[static_cast<std::size_t>(event)];
    for (auto& h : list) {
        if (h != nullptr && *h == *handler) {
            h = nullptr;
            s.blanked = true;
        }
    }
    if (s.depth == 0) s.DropBlanked();
    // A raise may be waiting for this unsubscription to go first.
    lk.unlock();
    s.idle.notify_all();
}

int IEventTrigger::HasEvent(int event) {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->InRange(event) ? 1 : 0;
}

template <class Call>
void IEventTrigger::Raise(int event, const Call& call) {
    // Held by value: a handler may destroy this trigger, after which only the copy is touched.
    const std::shared_ptr<State> keep = state_;
    State& s = *keep;
    std::unique_lock<std::mutex> lk(s.m);
    if (s.dead || !s.InRange(event)) return;
    const std::thread::id me = std::this_thread::get_id();
    if (s.raiser != me || s.depth == 0) {
        // Waiting unsubscriptions go first; then the raises of other threads.
        s.idle.wait(lk, [&] { return s.dead || (s.depth == 0 && s.waiting == 0); });
        if (s.dead) return;
        s.raiser = me;
    }
    ++s.depth;
    struct EndOfRaise {
        State& s;
        std::unique_lock<std::mutex>& lk;
        ~EndOfRaise() {
            if (!lk.owns_lock()) lk.lock();
            if (--s.depth > 0) return;
            s.raiser = std::thread::id();
            if (s.dead) {
                s.lists.clear();
            } else {
                s.DropBlanked();
            }
            lk.unlock();
            s.idle.notify_all();
        }
    } end{s, lk};
    // Handlers subscribed from here on wait for the next raise; those removed meanwhile are
    // blanked, never erased, so the positions below stay put.
    const std::size_t n = s.lists[static_cast<std::size_t>(event)].size();
    for (std::size_t i = 0; i < n && !s.dead; ++i) {
        IEventHandler* h = s.lists[static_cast<std::size_t>(event)][i];
        if (h == nullptr) continue;
        lk.unlock();
        call(*h);
        lk.lock();
    }
}

void IEventTrigger::Trigger(void* sender, int event, int param) {
    Raise(event, [&](IEventHandler& h) { h.EventAction(sender, event, param); });
}

void IEventTrigger::Trigger(void* sender, int event, int param, int param2) {
    Raise(event, [&](IEventHandler& h) { h.EventAction(sender, event, param, param2); });
}

void IEventTrigger::Trigger(void* sender, int event, int param, std::vector<uint8_t> bytes) {
    Raise(event, [&](IEventHandler& h) { h.EventAction(sender, event, param, bytes); });
}

void IEventTrigger::Trigger(void* sender, int event, double value) {
    Raise(event, [&](IEventHandler& h) { h.EventAction(sender, event, value); });
}

void RaiseDeferred(IEventTrigger& trigger, void* sender,
                   std::vector<triggerEvents<int, int>>& events) {
    for (const auto& e : events) {
        if (e.nParams == 2) {
            trigger.Trigger(sender, e.event, e.param, e.param2);
        } else {
            trigger.Trigger(sender, e.event, e.param);
        }
    }
    events.clear();
}

void RaiseDeferred(IEventTrigger& trigger, void* sender,
                   std::vector<triggerEvents<int, std::vector<unsigned char>>>& events) {
    for (const auto& e : events) trigger.Trigger(sender, e.event, e.param, e.param2);
    events.clear();
}

}  // namespace Nyx
