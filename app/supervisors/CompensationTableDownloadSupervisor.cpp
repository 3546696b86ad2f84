/*
 * Prints the outcome of a compensation table download and releases the waiting routine by clearing
 * the busy flag.
 */
#include "supervisors/CompensationTableDownloadSupervisor.h"

#include "nyx/transfers/CompensationEvent.h"

namespace Nyx {

void CompensationTableDownloadSupervisor::EventAction(void*, const int event, const int param) {
    if (event == CompensationEvent::DownloadFinished) {
        *out_ << "Comp Table Download Finished!" << std::endl;
        busy_ = false;
    } else if (event == CompensationEvent::DownloadError) {
        *out_ << "Download error on message " << param << std::endl;
        // Stored before busy clears, so a waiter released by that reads the failure.
        failed_ = true;
        busy_ = false;
    }
}

}  // namespace Nyx
