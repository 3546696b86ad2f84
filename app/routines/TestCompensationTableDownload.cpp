#include "routines/TestCompensationTableDownload.h"

#include <memory>

#include "nyx/data/IBulkTransfer.h"
#include "nyx/transfers/CompensationTableDownload.h"
#include "routines/BoundedWait.h"
#include "supervisors/CompensationTableDownloadSupervisor.h"
#include "supervisors/CompensationTableVerifySupervisor.h"

namespace Nyx::App {

namespace {

constexpr int kDownloadEvents[] = {CompensationEvent::DownloadFinished,
                                   CompensationEvent::DownloadError};
constexpr int kVerifyEvents[] = {CompensationEvent::VerifySucceeded,
                                 CompensationEvent::VerifyFailed};

template <std::size_t N>
void SubscribeAll(CompensationTableDownload& d, const int (&events)[N], IEventHandler* h) {
    for (int e : events) d.Subscribe(e, h);
}
template <std::size_t N>
void UnsubscribeAll(CompensationTableDownload& d, const int (&events)[N], IEventHandler* h) {
    for (int e : events) d.Unsubscribe(e, h);
}

}  // namespace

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

    CompensationTableDownloadSupervisor downloadSupervisor(out);
    SubscribeAll(*download, kDownloadEvents, &downloadSupervisor);
    if (!transfer.StartDownload()) {
        out << "Error starting download" << std::endl;
        UnsubscribeAll(*download, kDownloadEvents, &downloadSupervisor);
        return false;
    }
    const WaitEnd downloaded =
        WaitWhileBusy([&] { return downloadSupervisor.IsBusy(); }, connection, bound);
    UnsubscribeAll(*download, kDownloadEvents, &downloadSupervisor);
    if (downloaded != WaitEnd::Ended) {
        ReportWaitEnd(out, downloaded, "Comp Table Download", bound);
        return false;
    }
    if (downloadSupervisor.HasFailed()) return false;

    CompensationTableVerifySupervisor verifySupervisor(out);
    SubscribeAll(*download, kVerifyEvents, &verifySupervisor);
    if (!transfer.StartVerify()) {
        out << "Error starting verify" << std::endl;
        UnsubscribeAll(*download, kVerifyEvents, &verifySupervisor);
        return false;
    }
    const WaitEnd verified =
        WaitWhileBusy([&] { return verifySupervisor.IsBusy(); }, connection, bound);
    if (verified != WaitEnd::Ended) {
        UnsubscribeAll(*download, kVerifyEvents, &verifySupervisor);
        ReportWaitEnd(out, verified, "Comp Table Verify", bound);
        return false;
    }
    if (!verifySupervisor.IsVerified()) out << "CT Unprogrammed" << std::endl;
    UnsubscribeAll(*download, kVerifyEvents, &verifySupervisor);

    // The verifier names each failing block by the compensation-memory address it was read from.
    for (int v = transfer.GetVerifyError(); v != -1; v = transfer.GetVerifyError())
        out << "Failure around compensation table block address: " << v << std::endl;
    return verifySupervisor.IsVerified();
}

}  // namespace Nyx::App
