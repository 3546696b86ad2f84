/*
 * Runs a download and then a verification on one operation object, each as a RunStep with a
 * supervisor of its own. The verification starts only after a download that ended without an
 * error. Its outcome alone decides the result; the failing addresses are drained from the
 * operation afterwards, for the report.
 */
#include "routines/TestCompensationTableDownload.h"

#include <memory>

#include "nyx/data/IBulkTransfer.h"
#include "nyx/transfers/CompensationTableDownload.h"
#include "routines/OperationStep.h"
#include "supervisors/CompensationTableDownloadSupervisor.h"
#include "supervisors/CompensationTableVerifySupervisor.h"

namespace Nyx::App {

bool TestCompensationTableDownload(NyxSystem& system, const CompensationTable& table,
                                   std::ostream& out) {
    return TestCompensationTableDownload(system, RFChannel(), table, out);
}

bool TestCompensationTableDownload(NyxSystem& system, const RFChannel& channel,
                                   const CompensationTable& table, std::ostream& out) {
    IConnectionManager* connection = system.GetConnection();
    // At most one exchange per cell (a single channel's table is written cell by cell).
    const auto bound = OperationBound(TimeoutsOf(connection), table.size());

    auto download = std::make_unique<CompensationTableDownload>(system, table, channel);
    IBulkTransfer& transfer = *download;
    const StepContext step{out, connection, bound};

    CompensationTableDownloadSupervisor downloadSupervisor(out);
    if (!RunStep(step, *download,
                 {CompensationEvent::DownloadFinished, CompensationEvent::DownloadError},
                 downloadSupervisor, [&] { return transfer.StartDownload(); },
                 "Error starting download", "Comp Table Download"))
        return false;
    // RunStep also returns true when the step ended through DownloadError, so the outcome has to
    // be asked for separately.
    if (downloadSupervisor.HasFailed()) return false;

    // A new supervisor starts out busy; the first one is no longer busy and would end this wait at
    // once.
    CompensationTableVerifySupervisor verifySupervisor(out);
    if (!RunStep(step, *download,
                 {CompensationEvent::VerifySucceeded, CompensationEvent::VerifyFailed},
                 verifySupervisor, [&] { return transfer.StartVerify(); }, "Error starting verify",
                 "Comp Table Verify"))
        return false;
    // A failed verification does not return here, so that the loop below can still list where it
    // failed.
    if (!verifySupervisor.IsVerified()) out << "CT Unprogrammed" << std::endl;

    // The verifier names each failing block by the compensation-memory address it was read from.
    for (int v = transfer.GetVerifyError(); v != -1; v = transfer.GetVerifyError())
        out << "Failure around compensation table point: " << v << std::endl;
    return verifySupervisor.IsVerified();
}

}  // namespace Nyx::App
