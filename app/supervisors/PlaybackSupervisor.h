// Follows the playback of an image: its progress and whether it is under way.
#pragma once

#include <atomic>
#include <iostream>
#include <ostream>

#include "nyx/messages/IEventHandler.h"

namespace Nyx {

/// Subscribe to events 0, 1 and 2 of an `ImagePlayer`. An end that was not seen (the connection
/// went first) is printed as a failure; either end clears the playing flag.
class PlaybackSupervisor : public IEventHandler {
  public:
    explicit PlaybackSupervisor(std::ostream& out = std::cout) : out_(&out) {}

    bool IsPlaying() const { return playing_.load(); }

    using IEventHandler::EventAction;
    void EventAction(void* sender, const int event, const int param) override;

  private:
    std::ostream* out_;
    std::atomic<bool> playing_{false};
};

}  // namespace Nyx
