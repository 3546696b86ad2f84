#include "supervisors/PlaybackSupervisor.h"

#include "nyx/transfers/ImagePlayer.h"

namespace Nyx {

void PlaybackSupervisor::EventAction(void*, const int event, const int param) {
    switch (event) {
        case ImagePlayerEvent::Progress:
            *out_ << "Progress: " << param << std::endl;
            break;
        case ImagePlayerEvent::PlaybackStarted:
            *out_ << "Image Playback Started" << std::endl;
            playing_ = true;
            break;
        case ImagePlayerEvent::PlaybackFinished:
            *out_ << "Image Playback Finished" << std::endl;
            playing_ = false;
            break;
        default:
            break;
    }
}

}  // namespace Nyx
