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
/// Raises on different threads run side by side: a raise never waits for another thread's
/// handlers, so a handler that waits (for a reply, say) holds up its own thread only. A source
/// that raises on several threads says which events come on which; events raised on one thread
/// come in the order raised, and a handler that keeps state for events of two threads guards
/// it itself. No lock of the trigger is held while a handler runs, so a handler may subscribe,
/// unsubscribe and raise on the trigger that is calling it (a nested raise runs at once, on the
/// same thread), and may destroy the trigger's owner: the raise then calls no further handler
/// and touches nothing of the trigger once the handler returns.
///
/// `Unsubscribe` called outside a handler first lets the raises of that event already under way
/// on other threads finish (they still call the handler); from a handler it does not wait for
/// them. Either way it then waits until the calls of that handler for that event under way on
/// other threads have returned, and the destructor until every call under way on other threads
/// has; neither waits for a call on its own thread (a handler removing itself). Once they
/// return, no handler concerned is called any more; on a handler's own thread the call in
/// progress finishes first. A handler therefore must not wait for a thread that is
/// unsubscribing it or destroying the trigger, and the same handler must not remove itself from
/// inside two calls of the same event on two threads at once (each would wait for the other).
/// A handler subscribed during a raise is first called by the next raise.
///
/// Handlers are not owned: unsubscribe one before it is destroyed.
class NYX_API IEventTrigger {
  public:
    /// No events until the derived constructor calls `InitialiseEvents`.
    IEventTrigger();
    /// Calls no handler from here on; waits for the calls under way on other threads (not on its
    /// own) to return.
    virtual ~IEventTrigger();
    IEventTrigger(const IEventTrigger&) = delete;
    IEventTrigger& operator=(const IEventTrigger&) = delete;

    /// A handler subscribed twice is called twice.
    void Subscribe(int event, IEventHandler* handler);
    /// Removes every entry equal (by id) to the handler.
    void Unsubscribe(int event, IEventHandler* handler);
    /// 1 when the event number is one of this trigger's, else 0; says nothing about subscribers.
    int HasEvent(int event);

    /// Raise the event on the calling thread, calling each of its handlers in turn with the
    /// `EventAction` form that matches; an event number out of range calls nothing.
    void Trigger(void* sender, int event, int param);
    void Trigger(void* sender, int event, int param, int param2);
    /// Each handler gets its own copy of the bytes.
    void Trigger(void* sender, int event, int param, std::vector<uint8_t> bytes);
    /// As the other forms, with the double form of `EventAction`.
    void Trigger(void* sender, int event, double value);

  protected:
    /// Called once, by the derived constructor.
    void InitialiseEvents(int count);

  private:
    // The handler lists and the calls in progress, shared with every raise in progress so that
    // a raise outlives a trigger destroyed by one of its handlers.
    struct NYX_LOCAL State;
    template <class Call>
    void Raise(int event, const Call& call);

    std::shared_ptr<State> state_;
};

}  // namespace Nyx
