/*
 * Prints how an image verification ended and ends the wait for it; other events leave the flags
 * alone.
 */
#include "supervisors/ImageVerifySupervisor.h"

#include "nyx/transfers/ImageDownload.h"

namespace Nyx {

void ImageVerifySupervisor::EventAction(void*, const int event, const int param) {
    if (event == ImageDownloadEvent::VerifySucceeded) {
        *out_ << "Image Verify Successful!" << std::endl;
        busy_ = false;
    } else if (event == ImageDownloadEvent::VerifyFailed) {
        *out_ << "Image Verify FAILED! First error byte: " << param << std::endl;
        // Set before busy_ is cleared, so a thread that sees IsBusy() false also sees the failure.
        failed_ = true;
        busy_ = false;
    }
}

}  // namespace Nyx
