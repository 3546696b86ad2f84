#include "routines/TestImageDownload.h"

#include <memory>

#include "nyx/connection/NyxController.h"
#include "nyx/data/IBulkTransfer.h"
#include "nyx/transfers/ImageDownload.h"
#include "routines/BoundedWait.h"
#include "supervisors/ImageDownloadSupervisor.h"
#include "supervisors/ImageVerifySupervisor.h"

namespace Nyx::App {

namespace {

constexpr int kDownloadEvents[] = {ImageDownloadEvent::DownloadFinished,
                                   ImageDownloadEvent::MessageError,
                                   ImageDownloadEvent::TableAddRefused,
                                   ImageDownloadEvent::TransferEmpty};
constexpr int kVerifyEvents[] = {ImageDownloadEvent::VerifySucceeded,
                                 ImageDownloadEvent::VerifyFailed};

template <std::size_t N>
void SubscribeAll(ImageDownload& d, const int (&events)[N], IEventHandler* h) {
    for (int e : events) d.Subscribe(e, h);
}
template <std::size_t N>
void UnsubscribeAll(ImageDownload& d, const int (&events)[N], IEventHandler* h) {
    for (int e : events) d.Unsubscribe(e, h);
}

}  // namespace

bool TestImageDownload(NyxSystem& system, const Image& image, std::ostream& out) {
    IConnectionManager* connection = system.GetConnection();
    // Either path moves at most a few exchanges per point: one bound covers both steps.
    const auto bound = OperationBound(TimeoutsOf(connection), image.size());
    const bool blockReads = !system.GetController().GetCapabilities().FastTransfer;

    auto download = std::make_unique<ImageDownload>(system, image);
    IBulkTransfer& transfer = *download;

    ImageDownloadSupervisor downloadSupervisor(out);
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
        ReportWaitEnd(out, downloaded, "Image Download", bound);
        return false;
    }
    if (downloadSupervisor.HasFailed()) return false;

    ImageVerifySupervisor verifySupervisor(out, blockReads);
    SubscribeAll(*download, kVerifyEvents, &verifySupervisor);
    if (!transfer.StartVerify()) {
        out << "Error starting verify" << std::endl;
        UnsubscribeAll(*download, kVerifyEvents, &verifySupervisor);
        return false;
    }
    const WaitEnd verified =
        WaitWhileBusy([&] { return verifySupervisor.IsBusy(); }, connection, bound);
    UnsubscribeAll(*download, kVerifyEvents, &verifySupervisor);
    if (verified != WaitEnd::Ended) {
        ReportWaitEnd(out, verified, "Image Verify", bound);
        return false;
    }

    for (int v = transfer.GetVerifyError(); v != -1; v = transfer.GetVerifyError()) {
        if (blockReads)
            out << "Failure around image block address: " << v << std::endl;
        else
            out << "Failure around image point: " << v << std::endl;
    }
    return !verifySupervisor.HasFailed();
}

}  // namespace Nyx::App
