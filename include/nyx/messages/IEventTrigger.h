// Source side of the kit's numbered events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "nyx/Export.h"
#include "nyx/messages/IEventHandler.h"

namespace Nyx {

/// Keeps, per event number 0 to count - 1, the handlers subscribed to it, and calls them in
/// subscription order on the raising thread. Event numbers outside that range are ignored.
///
/// Raises of one trigger take turns: while one thread is calling the trigger's handlers, a raise
/// on another thread waits until it has finished, so the handlers of one trigger never run on
/// two threads at once. The trigger's own lock is not held while a handler runs, so a handler
/// may subscribe, unsubscribe and raise on the trigger that is calling it (a nested raise runs at
/// once, on the same thread), and may destroy the trigger's owner: the raise then calls no
/// further handler and touches nothing of the trigger once the handler returns.
///
/// `Unsubscribe` and the destructor called on another thread wait until a raise in progress
/// there has finished, so once they return no handler concerned is running or will be called.
/// Called from a handler (on the raising thread) they cannot wait for it: the handlers they
/// remove are not called any more, the one running included once it returns. A handler must
/// therefore not wait for a thread that is unsubscribing from the same trigger, nor for one that
/// is raising on it. A handler subscribed during a raise is first called by the next raise.
///
/// Handlers are not owned: unsubscribe one before it is destroyed.
class NYX_API IEventTrigger {
  public:
    IEventTrigger();
    virtual ~IEventTrigger();
    IEventTrigger(const IEventTrigger&) = delete;
    IEventTrigger& operator=(const IEventTrigger&) = delete;

    /// A handler subscribed twice is called twice.
    void Subscribe(int event, IEventHandler* handler);
    /// Removes every entry equal (by id) to the handler.
    void Unsubscribe(int event, IEventHandler* handler);
    /// 1 when the event number is one of this trigger's, else 0; says nothing about subscribers.
    int HasEvent(int event);

    void Trigger(void* sender, int event, int param);
    void Trigger(void* sender, int event, int param, int param2);
    /// Each handler gets its own copy of the bytes.
    void Trigger(void* sender, int event, int param, std::vector<uint8_t> bytes);
    void Trigger(void* sender, int event, double value);

  protected:
    /// Called once, by the derived constructor.
    void InitialiseEvents(int count);

  private:
    // The handler lists and the turn of raises, shared with every raise in progress so that a
    // raise outlives a trigger destroyed by one of its handlers.
    struct NYX_LOCAL State;
    template <class Call>
    void Raise(int event, const Call& call);

    std::shared_ptr<State> state_;
};

}  // namespace Nyx
