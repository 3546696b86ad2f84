// Turns of the kit's operations at one connection's memory transfers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "nyx/connection/IConnectionManager.h"

namespace Nyx {

/// Held by an operation for a run of requests that must not mix with another operation's on the
/// same connection: from the request that prepares a memory transfer (an image-table add opens
/// the unit's memory on its new entry) through the transfer to the description that records it.
/// A memory-transfer supervisor subscribed while its holder has the turn can only hear the end
/// of its own transfer.
///
/// Operations of one connection wait for each other in turn; the wait ends early, without the
/// turn, once `goOn` says the operation is being stopped, and at once on the thread that holds
/// the turn (a handler of the holder's events would wait for itself). The turn is given back
/// once the connection has freed the slot of the holder's last transfer, which it does before
/// raising that transfer's end events: the next holder's transfer finds the slot free rather
/// than being told busy, whatever the handlers of those events are doing.
class TransferTurn {
  public:
    TransferTurn(IConnectionManager* connection, const std::function<bool()>& goOn);
    ~TransferTurn();
    TransferTurn(const TransferTurn&) = delete;
    TransferTurn& operator=(const TransferTurn&) = delete;

    /// Whether this operation has the turn.
    explicit operator bool() const { return held_; }

    /// Gives the turn back now, without waiting for the connection to free a transfer slot: for
    /// a holder that has started no transfer and whose handler destroyed its owner, after which
    /// the connection may be gone too. The destructor then does nothing.
    void LeaveUnused();

    /// Whether the calling thread holds the connection's turn now.
    static bool HeldOnThisThread(IConnectionManager* connection);

    /// The lock under which the kit's operations read and replace the board descriptions of the
    /// systems on this connection, which their workers replace while callers start others.
    static std::unique_lock<std::mutex> LockDescriptions(IConnectionManager* connection);

    struct Shared;

  private:
    IConnectionManager* const connection_;
    std::shared_ptr<Shared> shared_;
    bool held_ = false;
};

}  // namespace Nyx
