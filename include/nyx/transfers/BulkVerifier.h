// Compares block reads with the bytes their blocks must hold, as the unit answers them.
#pragma once

#include <memory>

#include "nyx/Export.h"
#include "nyx/data/VerifyChunk.h"
#include "nyx/messages/EventTriggers.h"

namespace Nyx {

class IEventHandler;
class NyxSystem;

/// Events of a `BulkVerifier`, each with one int (int form of `IEventHandler::EventAction`).
/// Raised on the verifier's worker, never on a connection's thread, with none of its locks held;
/// the sender is the verifier's implementation object. A handler may call the kit, blocking
/// calls included, and the verifier's operations (a new batch may be reset and added at once),
/// and may subscribe and unsubscribe as `IEventTrigger` says, and may destroy the verifier: the
/// worker then ends on its own once the handler returns, and no handler is called after the
/// destructor has returned.
namespace BulkVerifierEvent {
enum Event : int {
    AllChunksMatched = 0,  ///< 0: the batch ended and every chunk matched
    ChunksFailed = 1,      ///< the number of failing addresses: the batch ended with failures
};
}  // namespace BulkVerifierEvent

/// Checks data written into a unit by reading it back block by block. The owner queues one read
/// per block, hands the verifier a `VerifyChunk` for each (message id, expected bytes, address),
/// then marks the batch's end. The verifier takes each reply as the connection reports it,
/// collects the addresses of the blocks that differ or whose read failed (a reply the unit
/// refused or flagged counts as failed, whatever it carries), and ends the batch
/// with one event once the end is marked and no chunk is pending any more.
///
/// Outcomes may arrive before their chunk is added (the reads are queued first); they are kept
/// and applied when it is. A chunk whose read could not be queued (id below 1) fails at once.
class NYX_API BulkVerifier {
  public:
    /// Listens to the system's connection (borrowed; it must outlive the verifier).
    explicit BulkVerifier(NyxSystem& system);
    /// Stops the worker and stops listening; pending chunks are released.
    ~BulkVerifier();
    BulkVerifier(const BulkVerifier&) = delete;
    BulkVerifier& operator=(const BulkVerifier&) = delete;

    /// Adds a chunk to the batch; a batch marked as ended is open again.
    void AddChunk(std::shared_ptr<VerifyChunk> chunk);
    /// Marks the end of the batch: it ends once nothing is pending.
    void MarkLastChunk();
    /// Returns when no chunk is pending, or when the connection has closed (its replies will
    /// not come).
    void WaitUntilDone();
    /// True while a chunk is pending.
    bool IsBusy();
    /// Forgets the batch: pending chunks, failing addresses and the outcomes kept for it. The
    /// owner resets before each new batch, before queueing its reads.
    void Reset();
    /// Removes and returns the oldest failing address; -1 when none is left.
    int NextError();
    /// Failing addresses collected and not yet removed.
    int ErrorCount();

    /// Events 0 and 1 only.
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

  private:
    // The kit's downloads that own a verifier let it go of the connection in their destructors.
    friend void CloseReplies(BulkVerifier& verifier);
    [[maybe_unused]] NyxSystem& system_;  // the unit it listens to; Impl keeps what it uses
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
