/*
 * Prints how a tone-buffer download ended and updates the flags that a waiting thread polls.
 */
#include "supervisors/ToneBufferDownloadSupervisor.h"

#include "nyx/transfers/ToneBufferEvent.h"

namespace Nyx {

void ToneBufferDownloadSupervisor::EventAction(void*, const int event, const int param) {
    if (event == ToneBufferEvent::DownloadFinished) {
        *out_ << "Tone Buffer Download Finished!" << std::endl;
        busy_ = false;
    } else if (event == ToneBufferEvent::DownloadError) {
        *out_ << "Download error on message " << param << std::endl;
        // Raised before busy_ drops, so whoever sees the wait end can already read the error.
        error_ = true;
        busy_ = false;
    }
}

}  // namespace Nyx
