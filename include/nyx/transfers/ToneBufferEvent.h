// Event numbers of a tone-buffer download.
#pragma once

namespace Nyx {

/// Events of a `ToneBufferDownload` (its `ToneBufferEventTrigger`); each carries one int (int
/// form of `IEventHandler::EventAction`).
namespace ToneBufferEvent {
enum Event : int {
    DownloadFinished = 0,  ///< the unit took every request of the range; parameter 0
    DownloadError = 1,     ///< the range ended at a failed request; parameter its message id
};
}  // namespace ToneBufferEvent

}  // namespace Nyx
