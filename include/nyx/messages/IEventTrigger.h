// Source side of the kit's numbered events.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "nyx/Export.h"
#include "nyx/messages/IEventHandler.h"

namespace Nyx {

/// Keeps, per event number 0 to count - 1, the handlers subscribed to it, and calls them in
/// subscription order on the raising thread. Event numbers outside that range are ignored.
///
/// The trigger's lock is held while handlers run, so a handler must not subscribe, unsubscribe or
/// raise on the trigger that is calling it; it records what happened and signals its owner.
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
    void ReleaseLists();

    std::map<int, std::vector<IEventHandler*>*> handlers_;
    int count_ = 0;
    std::mutex mutex_;
};

}  // namespace Nyx
