// Event numbers of a compensation-table download.
#pragma once

namespace Nyx {

/// Events of a `CompensationTableDownload` (its `CompensationEventTrigger`); every event carries
/// one int (int form of `IEventHandler::EventAction`). Number 0 exists and is never raised.
/// The download's events come on a thread of the download, the verification's on the
/// verifier's, never on a connection's thread (see `CompensationTableDownload`).
/// The upper-case names are older spellings of the same numbers.
namespace CompensationEvent {
enum Event : int {
    DownloadFinished = 1,  ///< the table's final write was answered; parameter 0
    DownloadError = 2,     ///< a write failed, was refused or flagged; parameter the message id
    VerifySucceeded = 3,   ///< every block read back as written; parameter 0
    VerifyFailed = 4,      ///< some blocks differ; parameter how many

    /// Older spellings of the four events above.
    DOWNLOAD_FINISHED = DownloadFinished,
    DOWNLOAD_ERROR = DownloadError,
    VERIFY_SUCCESS = VerifySucceeded,
    VERIFY_FAIL = VerifyFailed,
};
}  // namespace CompensationEvent

}  // namespace Nyx
