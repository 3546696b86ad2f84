#include "routines/TestSequenceDownload.h"

#include "nyx/transfers/SequenceDownload.h"
#include "nyx/types/LibraryInfo.h"
#include "routines/OperationStep.h"
#include "supervisors/SequenceDownloadSupervisor.h"

namespace Nyx::App {

namespace {

// Create, commit, and a buffer chunk or entry request per entry at most.
constexpr std::size_t kFixedExchanges = 4;

}  // namespace

bool TestSequenceDownload(NyxSystem& system, const ImageSequence& sequence, bool fast,
                          std::ostream& out) {
    IConnectionManager* connection = system.GetConnection();
    const auto bound = OperationBound(TimeoutsOf(connection), kFixedExchanges + sequence.size());

    SequenceDownload download(system, sequence);
    SequenceDownloadSupervisor supervisor(out);
    WaitEnd end = WaitEnd::Ended;
    bool bufferRoad = false;
    {
        EventSubscription<SequenceDownload> subscribed(
            download,
            {SequenceDownloadEvent::DownloadComplete, SequenceDownloadEvent::NotCommitted,
             SequenceDownloadEvent::DownloadError},
            &supervisor);
        if (!HasLibraryFeature("FAST_SEQUENCE_DOWNLOAD")) fast = false;

        if (!download.Download(fast)) {
            out << "Error starting download" << std::endl;
            return false;
        }
        // A unit that cannot take the buffer road gets the sequence entry by entry even when
        // the fast road was asked for; that road has ended here and raises nothing on success.
        // The buffer road's worker raises its outcome before it stops being busy, so one of
        // the two shows that road even when it has already ended.
        bufferRoad = fast && (download.IsBusy() || !supervisor.IsBusy());
        if (bufferRoad)
            end = WaitWhileBusy([&] { return supervisor.IsBusy() && download.IsBusy(); },
                                connection, bound);
    }
    // Said after the wait, so that the line never falls among the supervisor's.
    if (fast)
        out << (bufferRoad ? "Sequence Download took the fast road (sequence buffer by memory "
                             "transfer)"
                           : "Sequence Download took the entry-by-entry road (the controller "
                             "cannot take a sequence buffer now)")
            << std::endl;
    if (end != WaitEnd::Ended) {
        ReportWaitEnd(out, end, "Sequence Download", bound);
        return false;
    }
    return !supervisor.HasFailed();
}

}  // namespace Nyx::App
