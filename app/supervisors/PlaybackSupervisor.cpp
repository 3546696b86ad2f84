#include "supervisors/PlaybackSupervisor.h"

#include "nyx/transfers/ImagePlayer.h"

namespace Nyx {

void PlaybackSupervisor::EventAction(void*, const int event, const int param) {
    std::lock_guard<std::mutex> lock(outMutex_);
    switch (event) {
        case ImagePlayerEvent::Progress:
            *out_ << "Progress: " << param << std::endl;
            break;
        case ImagePlayerEvent::PlaybackStarted:
            *out_ << "Image Playback Started" << std::endl;
            ++started_;
            break;
        case ImagePlayerEvent::PlaybackFinished:
            // A negative end is one that was not seen: the connection went first, and the
            // controller may still be playing.
            if (param < 0)
                *out_ << "Image Playback FAILED: the connection to the unit was lost before the "
                         "end was seen"
                      << std::endl;
            else
                *out_ << "Image Playback Finished" << std::endl;
            // An end raised before its start's handler ran still ends that start.
            if (ended_.load() < started_.load() + 1) ++ended_;
            break;
        default:
            break;
    }
}

}  // namespace Nyx
