// Follows one memory transfer of a connection to its end.
#pragma once

#include <atomic>
#include <chrono>

#include "nyx/Export.h"
#include "nyx/messages/IEventHandler.h"

namespace Nyx {

class IConnectionManager;

/// Subscribed to a connection's message events 13 (transfer complete, with the byte count) and
/// 14 (transfer failed), it stays busy until the transfer it follows has ended. Transports
/// raise 14 and then 13 for a failed transfer, so the transfer ends on 13 and a 14 before it
/// marks the end as a failure: the 13 of a failed transfer is consumed here and cannot end the
/// transfer that follows.
///
/// Use: create (or `Reset`), subscribe to 13 and 14 before starting the transfer (a fast end is
/// not missed), start it; when the connection refuses it, `Refused`; then `Wait` (when it gives
/// up, `IConnectionManager::ReleaseMemoryBuffer` before the buffer is used again), unsubscribe,
/// read the outcome. The connection runs one transfer at a time.
///
/// It raises no event of its own: the connection calls it on its transfer-event thread, where
/// it only records, and the waiting caller reads what it recorded. The connection gives its slot
/// back before it raises a transfer's end, so the end of an earlier transfer may come after this
/// supervisor subscribed: it asks the connection (`IConnectionManager::HearsTransferEnd`) and
/// takes only the ends of transfers started after it subscribed. The kit's own operations do not
/// follow their transfers through events (`IConnectionManager::AwaitTransferEnd`), so a slow
/// handler subscribed before this one delays what this one hears, not their outcome.
class NYX_API DMASupervisor : public IEventHandler {
  public:
    /// Busy, nothing transferred, not failed.
    DMASupervisor() = default;

    using IEventHandler::EventAction;
    /// Records message event 13 (its byte count; no longer busy) and 14 (failed, logged as an
    /// error); other events are ignored.
    void EventAction(void* sender, const int event, const int param) override;

    /// True until the followed transfer has been reported ended.
    bool IsBusy() const { return busy_.load(); }
    /// The byte count of the completion report; 0 before it, and for a refused transfer.
    int GetBytesTransferred() const { return bytes_.load(); }
    /// The connection reported the transfer failed (message event 14), or refused it.
    bool Failed() const { return failed_.load(); }

    /// Busy again, nothing transferred, not failed: ready for the next transfer.
    void Reset();
    /// The connection refused to start the transfer: it has ended with nothing moved.
    void Refused();

    /// Polls every 5 ms until the transfer has ended, the connection has closed or the bound
    /// has passed. True when the transfer ended.
    bool Wait(const IConnectionManager* connection, std::chrono::milliseconds bound) const;

  private:
    std::atomic<bool> busy_{true};
    std::atomic<int> bytes_{0};
    std::atomic<bool> failed_{false};
};

}  // namespace Nyx
