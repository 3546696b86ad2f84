// Follows an image verification to its outcome.
#pragma once

#include <atomic>
#include <iostream>
#include <ostream>

#include "nyx/messages/IEventHandler.h"

namespace Nyx {

/// Subscribe to events 2 and 3 of an `ImageDownload`. The failure line prints what the failure
/// event carries, which depends on the controller: a memory read-back (FastTransfer) gives the
/// first differing byte, the block reads of any other controller the number of failing blocks.
class ImageVerifySupervisor : public IEventHandler {
  public:
    explicit ImageVerifySupervisor(std::ostream& out = std::cout) : out_(&out) {}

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
