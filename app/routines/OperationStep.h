// One step of a routine: a supervisor subscribed to an operation's events for the length of the
// step, the step started, and a bounded wait for its end.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/IEventHandler.h"
#include "routines/BoundedWait.h"

namespace Nyx::App {

/// What the steps of one routine share: where they report, the connection they watch and the
/// bound of each wait.
struct StepContext {
    std::ostream& out;
    const IConnectionManager* connection;
    std::chrono::milliseconds bound;
};

/// Keeps a handler subscribed to some of an operation's events while it lives, so that no path
/// out of a routine leaves it subscribed.
template <typename Operation>
class EventSubscription {
  public:
    EventSubscription(Operation& operation, std::initializer_list<int> events,
                      IEventHandler* handler)
        : operation_(operation), events_(events), handler_(handler) {
        for (int e : events_) operation_.Subscribe(e, handler_);
    }
    ~EventSubscription() {
        for (int e : events_) operation_.Unsubscribe(e, handler_);
    }
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;

  private:
    Operation& operation_;
    std::vector<int> events_;
    IEventHandler* handler_;
};

/// Subscribes `supervisor` to `events`, starts the step (printing `startError` when it does not
/// start) and waits while the supervisor is busy, saying why when the wait ends without the
/// step's outcome. The supervisor is unsubscribed when this returns. True when the step ended
/// through its events, whatever their outcome.
template <typename Operation, typename Supervisor>
bool RunStep(const StepContext& step, Operation& operation, std::initializer_list<int> events,
             Supervisor& supervisor, const std::function<bool()>& start, const char* startError,
             const char* name) {
    EventSubscription<Operation> subscribed(operation, events, &supervisor);
    if (!start()) {
        step.out << startError << std::endl;
        return false;
    }
    const WaitEnd end =
        WaitWhileBusy([&] { return supervisor.IsBusy(); }, step.connection, step.bound);
    if (end == WaitEnd::Ended) return true;
    ReportWaitEnd(step.out, end, name, step.bound);
    return false;
}

}  // namespace Nyx::App
