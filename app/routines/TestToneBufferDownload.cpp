/*
 * Runs a tone buffer download as a single step without a verification: subscribe, start, wait
 * within the bound, then judge the outcome. It manages its subscriptions by hand instead of
 * through RunStep.
 */
#include "routines/TestToneBufferDownload.h"

#include <memory>

#include "nyx/data/IBulkTransfer.h"
#include "nyx/transfers/ToneBufferDownload.h"
#include "routines/BoundedWait.h"
#include "supervisors/ToneBufferDownloadSupervisor.h"

namespace Nyx::App {

namespace {
// Two requests per entry: the entry's bytes, then its index.
constexpr std::size_t kExchanges = 2 * 256;
}  // namespace

bool TestToneBufferDownload(NyxSystem& system, ToneBuffer& buffer, std::ostream& out) {
    IConnectionManager* connection = system.GetConnection();
    const auto bound = OperationBound(TimeoutsOf(connection), kExchanges);

    auto download = std::make_unique<ToneBufferDownload>(system, buffer);
    IBulkTransfer& transfer = *download;
    ToneBufferDownloadSupervisor supervisor(out);
    // Subscribed before the start, so that an early outcome is not missed.
    download->Subscribe(ToneBufferEvent::DownloadFinished, &supervisor);
    download->Subscribe(ToneBufferEvent::DownloadError, &supervisor);
    if (!transfer.StartDownload()) {
        out << "Error starting download" << std::endl;
        download->Unsubscribe(ToneBufferEvent::DownloadFinished, &supervisor);
        download->Unsubscribe(ToneBufferEvent::DownloadError, &supervisor);
        return false;
    }
    const WaitEnd end = WaitWhileBusy([&] { return supervisor.IsBusy(); }, connection, bound);
    // Destroying the operation here takes the place of unsubscribing. The supervisor is declared
    // later and would otherwise be destroyed first, leaving the operation with a pointer to a dead
    // handler.
    download.reset();
    if (end != WaitEnd::Ended) {
        ReportWaitEnd(out, end, "Tone Buffer Download", bound);
        return false;
    }
    if (supervisor.HasFailed()) {
        out << "Tone Buffer Download FAILED. " << std::endl;
        return false;
    }
    return true;
}

}  // namespace Nyx::App
