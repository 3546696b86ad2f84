// Follows a compensation-table download to its end.
#pragma once

#include <atomic>
#include <iostream>
#include <ostream>

#include "nyx/messages/IEventHandler.h"

namespace Nyx {

/// Subscribe to events 1 and 2 of a `CompensationTableDownload`. A failed write ends the wait:
/// when it is the table's final write no finished event follows, and either way the table in
/// the synthesiser is not the one asked for.
class CompensationTableDownloadSupervisor : public IEventHandler {
  public:
    explicit CompensationTableDownloadSupervisor(std::ostream& out = std::cout) : out_(&out) {}

    bool IsBusy() const { return busy_.load(); }
    bool HasFailed() const { return failed_.load(); }

    using IEventHandler::EventAction;
    void EventAction(void* sender, const int event, const int param) override;

  private:
    std::ostream* out_;
    std::atomic<bool> busy_{true};
    std::atomic<bool> failed_{false};
};

}  // namespace Nyx
