// Receiver side of the kit's numbered events.
#pragma once

#include <cstdint>
#include <vector>

#include "nyx/Export.h"

namespace Nyx {

/// Base of every event receiver. Override the `EventAction` form that the source raises (each
/// event enumeration, such as `ImagePlayerEvent`, says which form each event comes in: int, two
/// ints, double, or int and bytes); the others do nothing, so a handler that overrides another
/// form receives nothing. Each handler takes a process-wide id (from 1); a copy keeps the id and so
/// counts as the same handler. Unsubscribe a handler from every trigger before destroying it.
/// An override hides the other forms (`-Woverloaded-virtual` warns of each); bring them back with
///     using Nyx::IEventHandler::EventAction;
///
/// A handler runs on the thread that raises the event; each event source says which thread
/// that is and what a handler may call there, and `IEventTrigger` what it may do with the
/// trigger that calls it.
class NYX_API IEventHandler {
  public:
    /// Takes the next process-wide id.
    IEventHandler();
    /// Copy and assignment take the other's id: the copy is the same handler to every trigger.
    IEventHandler(const IEventHandler& other);
    IEventHandler& operator=(const IEventHandler& other);
    /// Does nothing about subscriptions: unsubscribe first.
    virtual ~IEventHandler();

    /// The four forms an event comes in: int and bytes, double, two ints, one int. `sender` is
    /// what the source says it is. Each does nothing unless overridden.
    virtual void EventAction(void* sender, const int event, const int param,
                             std::vector<uint8_t> bytes);
    virtual void EventAction(void* sender, const int event, const double value);
    virtual void EventAction(void* sender, const int event, const int param, const int param2);
    virtual void EventAction(void* sender, const int event, const int param);

    /// The handler's id, by which triggers tell handlers apart.
    int GetId() const { return id_; }
    /// Equal when the ids are: a handler and its copies.
    bool operator==(const IEventHandler& other) const { return id_ == other.id_; }
    bool operator!=(const IEventHandler& other) const { return id_ != other.id_; }

  private:
    int id_;
};

}  // namespace Nyx
