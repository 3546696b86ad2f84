/*
 * Turns the events of an image download into a printed line and two flags that the waiting routine
 * reads. One event means success and three mean failure; each of the four ends the wait.
 */
#include "supervisors/ImageDownloadSupervisor.h"

#include "nyx/transfers/ImageDownload.h"

namespace Nyx {

void ImageDownloadSupervisor::EventAction(void*, const int event, const int param) {
    switch (event) {
        case ImageDownloadEvent::DownloadFinished:
            *out_ << "Image Download Finished!" << std::endl;
            busy_ = false;
            break;
        case ImageDownloadEvent::MessageError:
            *out_ << "Download error on message " << param << std::endl;
            // Failed is stored first: whoever sees busy clear reads the final outcome.
            failed_ = true;
            busy_ = false;
            break;
        case ImageDownloadEvent::TableAddRefused:
            *out_ << "Image Download FAILED: the controller refused the image table entry"
                  << std::endl;
            failed_ = true;
            busy_ = false;
            break;
        case ImageDownloadEvent::TransferEmpty:
            *out_ << "Image Download FAILED: the memory transfer did not complete" << std::endl;
            // Same order as for a message error: the failure is stored before the wait is
            // released.
            failed_ = true;
            busy_ = false;
            break;
        // Other events leave both flags alone, so the wait goes on.
        default:
            break;
    }
}

}  // namespace Nyx
