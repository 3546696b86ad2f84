// Follows an image verification to its outcome.
#pragma once

#include <atomic>
#include <iostream>
#include <ostream>

#include "nyx/messages/IEventHandler.h"

namespace Nyx {

/// Subscribe to events 2 and 3 of an `ImageDownload`. What the failure event carries depends
/// on the controller: a memory read-back (FastTransfer) gives the first differing byte, the
/// block reads of any other controller give the number of failing blocks.
class ImageVerifySupervisor : public IEventHandler {
  public:
    explicit ImageVerifySupervisor(std::ostream& out = std::cout, bool blockReads = false)
        : out_(&out), blockReads_(blockReads) {}

    bool IsBusy() const { return busy_.load(); }
    bool HasFailed() const { return failed_.load(); }

    using IEventHandler::EventAction;
    void EventAction(void* sender, const int event, const int param) override;

  private:
    std::ostream* out_;
    bool blockReads_;
    std::atomic<bool> busy_{true};
    std::atomic<bool> failed_{false};
};

}  // namespace Nyx
