// Follows a compensation-table verification to its outcome.
#pragma once

#include <atomic>
#include <iostream>
#include <ostream>

#include "nyx/messages/IEventHandler.h"

namespace Nyx {

/// Subscribe to events 3 and 4 of a `CompensationTableDownload`.
class CompensationTableVerifySupervisor : public IEventHandler {
  public:
    explicit CompensationTableVerifySupervisor(std::ostream& out = std::cout) : out_(&out) {}

    bool IsVerified() const { return verified_.load(); }
    bool IsBusy() const { return busy_.load(); }

    using IEventHandler::EventAction;
    void EventAction(void* sender, const int event, const int param) override;

  private:
    std::ostream* out_;
    std::atomic<bool> verified_{false};
    std::atomic<bool> busy_{true};
};

}  // namespace Nyx
