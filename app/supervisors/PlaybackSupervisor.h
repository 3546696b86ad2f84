// Follows the playback of an image: its progress and whether it is under way.
#pragma once

#include <atomic>
#include <iostream>
#include <mutex>
#include <ostream>

#include "nyx/messages/IEventHandler.h"

namespace Nyx {

/// Subscribe to events 0, 1 and 2 of an `ImagePlayer`. An end that was not seen (the connection
/// went first) is printed as a failure; either end clears the playing flag. The start comes on
/// the thread that called `Play` and the end on the player's event thread, so the two may run at
/// once, the end even first: playing is counted as more starts than ends, never set and cleared.
class PlaybackSupervisor : public IEventHandler {
  public:
    explicit PlaybackSupervisor(std::ostream& out = std::cout) : out_(&out) {}

    bool IsPlaying() const { return started_.load() > ended_.load(); }

    using IEventHandler::EventAction;
    void EventAction(void* sender, const int event, const int param) override;

  private:
    std::mutex outMutex_;  // lines from the caller's thread and the event thread stay whole
    std::ostream* out_;
    std::atomic<unsigned> started_{0};
    std::atomic<unsigned> ended_{0};
};

}  // namespace Nyx
