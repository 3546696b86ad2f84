#include "routines/TestSequenceDownload.h"

#include "nyx/transfers/SequenceDownload.h"
#include "nyx/types/LibraryInfo.h"
#include "routines/BoundedWait.h"
#include "supervisors/SequenceDownloadSupervisor.h"

namespace Nyx::App {

namespace {

constexpr int kEvents[] = {SequenceDownloadEvent::DownloadComplete,
                           SequenceDownloadEvent::NotCommitted,
                           SequenceDownloadEvent::DownloadError};

// Create, commit, and a buffer chunk or entry request per entry at most.
constexpr std::size_t kFixedExchanges = 4;

}  // namespace

bool TestSequenceDownload(NyxSystem& system, const ImageSequence& sequence, bool fast,
                          std::ostream& out) {
    IConnectionManager* connection = system.GetConnection();
    const auto bound = OperationBound(TimeoutsOf(connection), kFixedExchanges + sequence.size());

    SequenceDownload download(system, sequence);
    SequenceDownloadSupervisor supervisor(out);
    for (int e : kEvents) download.Subscribe(e, &supervisor);
    if (!HasLibraryFeature("FAST_SEQUENCE_DOWNLOAD")) fast = false;

    if (!download.Download(fast)) {
        out << "Error starting download" << std::endl;
        for (int e : kEvents) download.Unsubscribe(e, &supervisor);
        return false;
    }
    WaitEnd end = WaitEnd::Ended;
    // A unit that cannot take the buffer road gets the sequence entry by entry even when the
    // fast road was asked for; that road has ended here and raises nothing on success.
    if (fast)
        end = WaitWhileBusy([&] { return supervisor.IsBusy() && download.IsBusy(); }, connection,
                            bound);
    for (int e : kEvents) download.Unsubscribe(e, &supervisor);
    if (end != WaitEnd::Ended) {
        ReportWaitEnd(out, end, "Sequence Download", bound);
        return false;
    }
    return !supervisor.HasFailed();
}

}  // namespace Nyx::App
