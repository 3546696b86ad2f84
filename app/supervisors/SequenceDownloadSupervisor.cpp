/*
 * Prints how a sequence download ended and clears the busy flag; the two failing events also raise
 * the error flag, and other events change nothing.
 */
#include "supervisors/SequenceDownloadSupervisor.h"

#include "nyx/transfers/SequenceDownload.h"

namespace Nyx {

void SequenceDownloadSupervisor::EventAction(void*, const int event, const int param) {
    switch (event) {
        case SequenceDownloadEvent::DownloadComplete:
            *out_ << "Sequence Download Finished!" << std::endl;
            busy_ = false;
            break;
        case SequenceDownloadEvent::DownloadError:
            *out_ << "Download error on message " << param << std::endl;
            busy_ = false;
            error_ = true;
            break;
        // Handled like a message error, but printed apart because it has its own wording.
        case SequenceDownloadEvent::NotCommitted:
            *out_ << "Download failed: " << param << std::endl;
            busy_ = false;
            error_ = true;
            break;
        default:
            break;
    }
}

}  // namespace Nyx
