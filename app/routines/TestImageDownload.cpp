#include "routines/TestImageDownload.h"

#include <memory>

#include "nyx/connection/NyxController.h"
#include "nyx/data/IBulkTransfer.h"
#include "nyx/transfers/ImageDownload.h"
#include "routines/OperationStep.h"
#include "supervisors/ImageDownloadSupervisor.h"
#include "supervisors/ImageVerifySupervisor.h"

namespace Nyx::App {

bool TestImageDownload(NyxSystem& system, const Image& image, std::ostream& out) {
    IConnectionManager* connection = system.GetConnection();
    // Either path moves at most a few exchanges per point: one bound covers both steps.
    const auto bound = OperationBound(TimeoutsOf(connection), image.size());

    auto download = std::make_unique<ImageDownload>(system, image);
    IBulkTransfer& transfer = *download;
    const StepContext step{out, connection, bound};

    ImageDownloadSupervisor downloadSupervisor(out);
    if (!RunStep(step, *download,
                 {ImageDownloadEvent::DownloadFinished, ImageDownloadEvent::MessageError,
                  ImageDownloadEvent::TableAddRefused, ImageDownloadEvent::TransferEmpty},
                 downloadSupervisor, [&] { return transfer.StartDownload(); },
                 "Error starting download", "Image Download"))
        return false;
    if (downloadSupervisor.HasFailed()) return false;

    ImageVerifySupervisor verifySupervisor(out);
    if (!RunStep(step, *download,
                 {ImageDownloadEvent::VerifySucceeded, ImageDownloadEvent::VerifyFailed},
                 verifySupervisor, [&] { return transfer.StartVerify(); }, "Error starting verify",
                 "Image Verify"))
        return false;

    // The block reads of a controller without FastTransfer name each failing block by its
    // address; a memory read-back records none.
    for (int v = transfer.GetVerifyError(); v != -1; v = transfer.GetVerifyError())
        out << "Failure around image point: " << v << std::endl;
    return !verifySupervisor.HasFailed();
}

}  // namespace Nyx::App
