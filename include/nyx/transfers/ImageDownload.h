// Puts one image into the connected controller's memory and checks it there.
#pragma once

#include <memory>

#include "nyx/Export.h"
#include "nyx/data/IBulkTransfer.h"
#include "nyx/messages/EventTriggers.h"

namespace Nyx {

class IEventHandler;
class Image;
class NyxSystem;

/// Events of an `ImageDownload`, each with one int (int form of `IEventHandler::EventAction`).
/// The sender is the download's implementation object, except for the `DownloadFinished` that
/// `StartDownload` raises itself, without a request sent, for an image the controller's table
/// already holds (the download object).
namespace ImageDownloadEvent {
enum Event : int {
    DownloadFinished = 0,  ///< bytes moved by the memory transfer; 0 otherwise
    MessageError = 1,      ///< the message id of a block write that failed or was refused
    VerifySucceeded = 2,   ///< 0
    VerifyFailed = 3,      ///< first differing byte (memory read-back) or failing block count
    TableAddRefused = 4,   ///< 0: the controller refused the table-entry request or gave no
                           ///< reply the download can trust (an entry it may have added is
                           ///< erased again)
    TransferEmpty = 5,     ///< 0: the image did not arrive whole (the last event of a run)
    TableEntryAdded = 6,   ///< the new entry's index, before the memory transfer
};
}  // namespace ImageDownloadEvent

/// Downloads an image into the controller and verifies it by reading it back. A FastTransfer
/// controller receives a new image-table entry and the packed image in one memory transfer;
/// any other controller receives the image as 60-byte blocks of five-byte channel records and
/// the registers describing its single image. Either way the system's controller description
/// is given the new table.
///
/// Every download that `StartDownload` accepts ends with one event after which that download
/// raises nothing more: `DownloadFinished`, or `TableAddRefused` or `TransferEmpty` when the
/// image did not arrive whole. On the block road `DownloadFinished` comes once the unit has
/// taken every block and every write describing the image. A block write the unit refused,
/// flagged or did not answer raises `MessageError`, and the download then ends with
/// `TransferEmpty`, as a refused opening write, a failed description write or a write that
/// could not be queued end it; nothing more is sent once such a failure is seen (blocks go out
/// back to back, so some may already be on their way), and the description writes go out only
/// after every block was taken. The controller description's image table lists the image only
/// once the unit holds it whole: from the first block on it lists no image, since the blocks
/// overwrite the one the controller held. Every verification that `StartVerify` accepts ends with
/// one `VerifySucceeded` or `VerifyFailed`. What cannot start (no open connection, no identified
/// boards, an image without points for a controller without FastTransfer, an image that is not
/// in a FastTransfer controller's table to verify, a run of the same kind still under way)
/// returns false and logs one line saying why.
///
/// The image and the system are borrowed: keep them alive, and the image unchanged, while the
/// download object exists; do not read the controller description while a download runs.
///
/// Handlers run on the download's own threads, never on a connection's thread; only the
/// `DownloadFinished` of an image already held comes on the thread calling
/// `StartDownload`, before it returns (on the download's thread when that call is made from a
/// handler of this download). Events of different threads may come at the same time (each
/// thread's in order); a handler of several guards what it shares. A handler may call the kit,
/// blocking calls included, and may
/// start this download or verification again: the run is free before its end is raised. It may
/// subscribe and unsubscribe as `IEventTrigger` says, and may destroy the download, on whichever
/// thread it runs: the download's thread then ends on its own once the handler returns, and no
/// handler is called after the destructor has returned (a run it interrupts raises nothing
/// more).
class NYX_API ImageDownload : public IBulkTransfer {
  public:
    /// A download of the image to the system's controller; nothing is sent until a start.
    ImageDownload(NyxSystem& system, const Image& image);
    /// Finishes a download or verification in progress (their waits are bounded) without raising
    /// its events, then stops; from a handler of the download it returns at once instead.
    ~ImageDownload() override;
    ImageDownload(const ImageDownload&) = delete;
    ImageDownload& operator=(const ImageDownload&) = delete;

    /// Starts the download (see above); false, with one log line, when it cannot start.
    bool StartDownload() override;
    /// Starts reading the image back; false, with one log line, when it cannot start.
    bool StartVerify() override;
    /// The next failing block address of the last block-road verification, -1 when none is
    /// left; always -1 after a memory read-back (its `VerifyFailed` gives the first byte).
    int GetVerifyError() override;

    /// Adds or removes a handler; as `IEventTrigger`.
    /// Events 0 to 6 (`ImageDownloadEvent`).
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
