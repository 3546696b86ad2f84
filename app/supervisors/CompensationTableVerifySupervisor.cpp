/*
 * Prints the outcome of a compensation table verification and ends the wait for it.
 */
#include "supervisors/CompensationTableVerifySupervisor.h"

#include "nyx/transfers/CompensationEvent.h"

namespace Nyx {

void CompensationTableVerifySupervisor::EventAction(void*, const int event, const int) {
    if (event == CompensationEvent::VerifySucceeded) {
        *out_ << "Comp Table Verify Successful!" << std::endl;
        // Set before busy clears; after a failure it just keeps its initial false.
        verified_ = true;
        busy_ = false;
    } else if (event == CompensationEvent::VerifyFailed) {
        *out_ << "Comp Table Verify FAILED!" << std::endl;
        busy_ = false;
    }
}

}  // namespace Nyx
