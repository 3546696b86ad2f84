// Event numbers of a tone-buffer download.
#pragma once

namespace Nyx {

/// Events of a `ToneBufferDownload` (its `ToneBufferEventTrigger`); each carries one int (int
/// form of `IEventHandler::EventAction`).
namespace ToneBufferEvent {
enum Event : int {
    DownloadFinished = 0,  ///< the range's final request has ended; parameter 0
    DownloadError = 1,     ///< a request failed; parameter the message id
};
}  // namespace ToneBufferEvent

}  // namespace Nyx
