#include <algorithm>
#include <iterator>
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

// How many handler calls, of any trigger, the calling thread is inside.
thread_local int callsOnThisThread = 0;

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
    // Signalled when a handler call or a raise ends, for unsubscriptions and destructors.
    std::condition_variable callEnded;
    std::vector<std::vector<IEventHandler*>> lists;
    // Set by the destructor: nothing more is called, and the raises in progress stop.
    bool dead = false;
    // Raises in progress, on every thread together (a handler raising again counts twice).
    int raising = 0;
    // The handler calls in progress, so that an unsubscription waits for the calls it concerns
    // and for no others.
    struct Call {
        std::thread::id thread;
        int event;
        int handlerId;
    };
    std::vector<Call> calls;
    // The raises in progress, so that an unsubscription from outside a handler lets those of
    // its event under way on other threads finish first.
    struct Active {
        unsigned long long id;
        int event;
        std::thread::id thread;
    };
    std::vector<Active> active;
    unsigned long long nextRaise = 0;
    // Entries removed during a raise are blanked, so that the raises' walks keep their places;
    // they are dropped once no raise is in progress.
    bool blanked = false;

    bool InRange(int event) const {
        return event >= 0 && static_cast<std::size_t>(event) < lists.size();
    }
    // Waits, lock held, until no other thread is inside a call that `concerns` picks. A call on
    // this thread is the caller's own handler, which cannot be waited for.
    template <class Pred>
    void AwaitCalls(std::unique_lock<std::mutex>& lk, const Pred& concerns) {
        const std::thread::id me = std::this_thread::get_id();
        callEnded.wait(lk, [&] {
            return std::none_of(calls.begin(), calls.end(), [&](const Call& c) {
                return c.thread != me && concerns(c);
            });
        });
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
    // No call starts from here on; those under way on other threads are let finish. From a
    // handler, its own raise sees the flag and stops, and the shared state outlives this object
    // until that raise has returned.
    s.dead = true;
    s.AwaitCalls(lk, [](const State::Call&) { return true; });
    if (s.raising == 0) s.lists.clear();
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
    if (callsOnThisThread == 0) {
        // Not from a handler: the raises of the event already under way on other threads still
        // call the handler, as the caller may have heard through another handler of theirs. A
        // handler does not wait for them: two such handlers could wait for each other.
        const std::thread::id me = std::this_thread::get_id();
        std::vector<unsigned long long> before;
        for (const auto& a : s.active)
            if (a.event == event && a.thread != me) before.push_back(a.id);
        s.callEnded.wait(lk, [&] {
            return std::none_of(s.active.begin(), s.active.end(), [&](const State::Active& a) {
                return std::find(before.begin(), before.end(), a.id) != before.end();
            });
        });
    }
    std::vector<IEventHandler*>& list = s.lists[static_cast<std::size_t>(event)];
    for (auto& h : list) {
        if (h != nullptr && *h == *handler) {
            h = nullptr;
            s.blanked = true;
        }
    }
    if (s.raising == 0) s.DropBlanked();
    // Blanked first, so no new call of it starts; then the calls already under way on other
    // threads end, and nothing else is waited for.
    const int id = handler->GetId();
    s.AwaitCalls(lk, [&](const State::Call& c) { return c.event == event && c.handlerId == id; });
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
    // Raises on other threads run beside this one: nothing here waits for them.
    ++s.raising;
    const std::thread::id me = std::this_thread::get_id();
    const unsigned long long raiseId = ++s.nextRaise;
    s.active.push_back({raiseId, event, me});
    struct EndOfRaise {
        State& s;
        std::unique_lock<std::mutex>& lk;
        unsigned long long id;
        ~EndOfRaise() {
            if (!lk.owns_lock()) lk.lock();
            s.active.erase(std::find_if(s.active.begin(), s.active.end(),
                                        [this](const State::Active& a) { return a.id == id; }));
            s.callEnded.notify_all();
            if (--s.raising > 0) return;
            if (s.dead) {
                s.lists.clear();
            } else {
                s.DropBlanked();
            }
        }
    } end{s, lk, raiseId};
    // Handlers subscribed from here on wait for the next raise; those removed meanwhile are
    // blanked, never erased, so the positions below stay put.
    const std::size_t n = s.lists[static_cast<std::size_t>(event)].size();
    for (std::size_t i = 0; i < n && !s.dead; ++i) {
        IEventHandler* h = s.lists[static_cast<std::size_t>(event)][i];
        if (h == nullptr) continue;
        s.calls.push_back({me, event, h->GetId()});
        ++callsOnThisThread;
        lk.unlock();
        struct EndOfCall {
            State& s;
            std::unique_lock<std::mutex>& lk;
            std::thread::id me;
            ~EndOfCall() {
                --callsOnThisThread;
                lk.lock();
                // This thread's latest call of the event: nested raises end first.
                for (auto it = s.calls.rbegin(); it != s.calls.rend(); ++it) {
                    if (it->thread == me) {
                        s.calls.erase(std::next(it).base());
                        break;
                    }
                }
                s.callEnded.notify_all();
            }
        } endCall{s, lk, me};
        call(*h);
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

bool RaiseDeferred(IEventTrigger& trigger, void* sender,
                   std::vector<triggerEvents<int, int>>& events,
                   const std::function<bool()>& goesOn) {
    for (const auto& e : events) {
        if (e.nParams == 2) {
            trigger.Trigger(sender, e.event, e.param, e.param2);
        } else {
            trigger.Trigger(sender, e.event, e.param);
        }
        // A handler may have destroyed the trigger's owner, and the record with it.
        if (goesOn && !goesOn()) return false;
    }
    events.clear();
    return true;
}

bool RaiseDeferred(IEventTrigger& trigger, void* sender,
                   std::vector<triggerEvents<int, std::vector<unsigned char>>>& events,
                   const std::function<bool()>& goesOn) {
    for (const auto& e : events) {
        trigger.Trigger(sender, e.event, e.param, e.param2);
        if (goesOn && !goesOn()) return false;
    }
    events.clear();
    return true;
}

void RaiseDeferred(IEventTrigger& trigger, void* sender,
                   std::vector<triggerEvents<int, int>>& events) {
    RaiseDeferred(trigger, sender, events, nullptr);
}

void RaiseDeferred(IEventTrigger& trigger, void* sender,
                   std::vector<triggerEvents<int, std::vector<unsigned char>>>& events) {
    RaiseDeferred(trigger, sender, events, nullptr);
}

}  // namespace Nyx
