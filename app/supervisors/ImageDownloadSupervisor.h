// Follows an image download to its end: the finished event, or any event that says it failed.
#pragma once

#include <atomic>
#include <iostream>
#include <ostream>

#include "nyx/messages/IEventHandler.h"

namespace Nyx {

/// Subscribe to events 0, 1, 4 and 5 of an `ImageDownload`. Busy until the download finishes
/// or fails; a failed block write, a refused table entry or a short memory transfer all end the
/// wait, since the download cannot be good after any of them.
class ImageDownloadSupervisor : public IEventHandler {
  public:
    explicit ImageDownloadSupervisor(std::ostream& out = std::cout) : out_(&out) {}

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
