#include "supervisors/ToneBufferDownloadSupervisor.h"

#include "nyx/transfers/ToneBufferEvent.h"

namespace Nyx {

void ToneBufferDownloadSupervisor::EventAction(void*, const int event, const int) {
    if (event == ToneBufferEvent::DownloadFinished) {
        *out_ << "Tone Buffer Download Finished!" << std::endl;
        busy_ = false;
    } else if (event == ToneBufferEvent::DownloadError) {
        error_ = true;
    }
}

}  // namespace Nyx
