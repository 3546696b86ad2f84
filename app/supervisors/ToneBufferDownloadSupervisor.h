// Follows a tone-buffer download to its end.
#pragma once

#include <atomic>
#include <iostream>
#include <ostream>

#include "nyx/messages/IEventHandler.h"

namespace Nyx {

/// Subscribe to events 0 and 1 of a `ToneBufferDownload`: a started download ends with one of
/// them, its finished event or the error of the request that ended it.
class ToneBufferDownloadSupervisor : public IEventHandler {
  public:
    explicit ToneBufferDownloadSupervisor(std::ostream& out = std::cout) : out_(&out) {}

    bool IsBusy() const { return busy_.load(); }
    bool HasFailed() const { return error_.load(); }

    using IEventHandler::EventAction;
    void EventAction(void* sender, const int event, const int param) override;

  private:
    std::ostream* out_;
    std::atomic<bool> busy_{true};
    std::atomic<bool> error_{false};
};

}  // namespace Nyx
