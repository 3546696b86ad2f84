// Memory transfers, the same on every transport: the transfer slot and its ledger of ends, the
// memory-transfer worker that drives the transport's engine, and the relay that raises the end
// events on a thread of their own.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

#include "connection/CM_CommonState.h"
#include "messages/privateutil.h"

namespace Nyx {

using namespace std::chrono_literals;
using namespace ConnectionThreads;
using Clock = std::chrono::steady_clock;

namespace {

// Ends of transfers kept for callers that have not collected them; beyond this, the ends
// nobody waits for (a caller that never asks) are dropped.
constexpr std::size_t kKeptEnds = 64;

// A memory transfer that does not start says why in one line; false.
bool TransferRefused(const char* why) {
    NYX_LOG(error) << "Memory transfer not started, " << why;
    return false;
}
constexpr const char* kNoBlocks = "this transport moves no memory blocks";
constexpr const char* kNotOpen = "the connection is not open";

// Whole blocks, and one block for an empty buffer: the unit takes nothing smaller.
int64_t PaddedLength(std::size_t size, int block) {
    const auto b = static_cast<int64_t>(block);
    return size == 0 ? b : ((static_cast<int64_t>(size) - 1) / b + 1) * b;
}
}  // namespace

bool CM_Common::MemoryDownload(boost::container::deque<uint8_t>& data, uint32_t address,
                               int index, const boost::uuids::uuid& id) {
    const int block = TransferBlockSize();
    if (block <= 0) {
        RaiseEvent(MessageEvent::TransferUnsupported, -1);
        return TransferRefused(kNoBlocks);
    }
    const int64_t padded = PaddedLength(data.size(), block);
    MemoryTransfer t{&data, address, 0, index, id, true};
    // A length the transfer's counters cannot hold is refused by the checks below.
    t.length = padded > std::numeric_limits<int>::max() ? -1 : static_cast<int>(padded);
    return StartTransfer(t);
}

bool CM_Common::MemoryUpload(boost::container::deque<uint8_t>& buffer, uint32_t address,
                             int length, int index, const boost::uuids::uuid& id) {
    if (TransferBlockSize() <= 0) {
        RaiseEvent(MessageEvent::TransferUnsupported, -1);
        return TransferRefused(kNoBlocks);
    }
    return StartTransfer({&buffer, address, length, index, id, false});
}

bool CM_Common::StartTransfer(MemoryTransfer t) {
    bool busy = false;
    uint64_t generation = 0;
    {
        // Busy is a state tested under the lock: a failed try-lock would also fail while the
        // worker merely holds the lock for a moment.
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        if (!p_->connected || p_->transferStopping) return TransferRefused(kNotOpen);
        generation = p_->generation;
        if (p_->transferState != 0) {
            busy = true;
        } else {
            p_->transferState = t.download ? 1 : 2;
        }
    }
    if (busy) {
        RaiseEvent(MessageEvent::TransferBusy, -1);
        return TransferRefused("another transfer is under way");
    }
    // The slot is held while the transport checks (and perhaps prepares) the request, so a
    // second caller meanwhile is told busy rather than let in beside it.
    // A transport that refuses the request says why itself.
    const std::shared_ptr<ConnectionLife> life = p_->life;
    const bool countable = !(t.download && t.length < 0);
    const bool accepted = countable && CheckTransfer(t);
    // A handler of the preparing exchange, on this thread, may have destroyed the connection.
    if (life->gone) return false;
    {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        // A connection that closed and opened again meanwhile has a slot of its own, which
        // this request never claimed.
        if (p_->generation != generation) return TransferRefused(kNotOpen);
        if (!accepted || !p_->connected || p_->transferStopping) {
            p_->transferState = 0;
            if (!countable) return TransferRefused("the data is longer than a transfer counts");
            return accepted ? TransferRefused(kNotOpen) : false;
        }
        if (t.download) t.data->resize(static_cast<std::size_t>(t.length), 0);
        if (!p_->endEvents) p_->endEvents = std::make_unique<EventRelay>();
        if (p_->ledger.size() >= kKeptEnds) {
            for (auto it = p_->ledger.begin(); it != p_->ledger.end();) {
                const Impl::BufferTransfer& b = it->second;
                it = b.ended == b.started && b.awaited == 0 ? p_->ledger.erase(it) : std::next(it);
            }
        }
        p_->ledger[t.data].started = ++p_->transferSerial;
        p_->inUse = t.data;
        p_->pending = t;
    }
    p_->transferCv.notify_all();
    return true;
}

void CM_Common::ReleaseMemoryBuffer(const boost::container::deque<uint8_t>& buffer) {
    std::unique_lock<std::mutex> lk(p_->transferMutex);
    if (p_->inUse != &buffer) return;
    if (p_->pending && p_->pending->data == &buffer) {
        // Never taken by the worker: it ends here, as Disconnect would end it.
        p_->pending.reset();
        p_->ending = true;
        lk.unlock();
        EndTransfer(false, 0);
        return;
    }
    p_->transferCancelled = true;
    // The engine stops at its next step, and every step is bounded by the connection's or the
    // transport's own time-outs; the slot is given back before any handler hears the end.
    if (memoryThreadOf == this) return;
    p_->transferCv.wait(lk, [this, &buffer] { return p_->inUse != &buffer; });
}

bool CM_Common::AwaitTransferSlot(std::chrono::milliseconds bound) {
    if (memoryThreadOf == this) return false;
    std::unique_lock<std::mutex> lk(p_->transferMutex);
    return p_->transferCv.wait_for(lk, bound, [this] { return !p_->ending; });
}

std::optional<TransferEnd> CM_Common::AwaitTransferEnd(
    const boost::container::deque<uint8_t>& buffer, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lk(p_->transferMutex);
    const auto it = p_->ledger.find(&buffer);
    if (it == p_->ledger.end() || it->second.started == 0) return std::nullopt;
    // The memory-transfer thread would wait for itself.
    if (memoryThreadOf == this && it->second.ended != it->second.started) return std::nullopt;
    // Map nodes stay where they are, and an awaited end is never dropped to make room.
    Impl::BufferTransfer& b = it->second;
    ++b.awaited;
    const bool ended = p_->transferCv.wait_for(lk, bound, [&b] { return b.ended == b.started; });
    --b.awaited;
    if (!ended) return std::nullopt;
    const TransferEnd end = b.end;
    if (b.awaited == 0) p_->ledger.erase(it);
    return end;
}

bool CM_Common::HearsTransferEnd(const IEventHandler* handler) const {
    std::lock_guard<std::mutex> lk(p_->transferMutex);
    const auto it = p_->endStamps.find(handler);
    return it == p_->endStamps.end() || p_->raisingSerial.load() > it->second;
}

void CM_Common::EndTransfer(bool ok, int moved) {
    uint64_t serial = 0;
    {
        // The slot is given back, and the caller's outcome recorded, before any handler hears
        // the end: what a handler does cannot hold up or fail the transfer, nor the next one.
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        serial = p_->transferSerial;
        if (p_->inUse != nullptr) {
            Impl::BufferTransfer& b = p_->ledger[p_->inUse];
            b.ended = b.started;
            b.end = TransferEnd{ok, std::max(moved, 0)};
        }
        p_->transferState = 0;
        p_->ending = false;
        p_->inUse = nullptr;
        if (p_->endEvents) {
            // One raise per action: a handler may destroy the connection, and then nothing of
            // it may run after that raise.
            const auto raise = [this, serial](int event, int param) {
                return [this, serial, event, param] {
                    p_->raisingSerial = serial;
                    RaiseEvent(event, param);
                };
            };
            if (!ok) p_->endEvents->Post(raise(MessageEvent::TransferError, -1));
            p_->endEvents->Post(raise(MessageEvent::TransferComplete, std::max(moved, 0)));
        }
    }
    p_->transferCv.notify_all();
}

void CM_Common::RaiseTransferEvent(int messageEvent, int param) {
    std::lock_guard<std::mutex> lk(p_->transferMutex);
    // The relay exists from the first accepted transfer on, so always while one moves.
    if (p_->endEvents) {
        p_->endEvents->Post([this, messageEvent, param] { RaiseEvent(messageEvent, param); });
    }
}

bool CM_Common::CheckTransfer(MemoryTransfer&) {
    return true;
}

bool CM_Common::MoveMemory(MemoryTransfer&, int& moved) {
    moved = 0;
    return false;
}

bool CM_Common::TransferGoesOn() const {
    return p_->connected && !p_->transferStopping && !p_->transferCancelled;
}

void CM_Common::MemoryTransferWorker() {
    memoryThreadOf = this;
    const std::shared_ptr<ConnectionLife> life = p_->life;
    for (;;) {
        MemoryTransfer t;
        {
            std::unique_lock<std::mutex> lk(p_->transferMutex);
            p_->transferCv.wait_for(lk, kWorkerTurn,
                                    [this] { return p_->pending || !p_->connected; });
            // A request handed over is always ended, if only as a failure, so that its caller
            // gets its ending events.
            if (!p_->pending) {
                if (!p_->connected) return;
                continue;
            }
            t = *p_->pending;
            p_->pending.reset();
            p_->transferCancelled = false;
        }
        int moved = 0;
        bool ok = false;
        try {
            ok = MoveMemory(t, moved);
        } catch (const std::exception& e) {
            LogNoThrow([&] { NYX_LOG(error) << "Memory transfer stopped: " << e.what(); });
        } catch (...) {
            LogNoThrow([] { NYX_LOG(error) << "Memory transfer stopped"; });
        }
        // A handler of one of the transfer's exchanges, on this thread, may have destroyed the
        // connection: the engine has returned at the failed exchange, and this thread ends.
        if (life->gone) return;
        {
            std::lock_guard<std::mutex> lk(p_->transferMutex);
            p_->ending = true;
        }
        // Raised with no connection lock held, like every other message event.
        EndTransfer(ok, moved);
    }
}

void CM_Common::EndPendingTransfer() {
    bool orphaned = false;
    {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        orphaned = p_->pending.has_value();
        p_->pending.reset();
        if (orphaned) {
            p_->ending = true;
        } else {
            p_->transferState = 0;
            p_->inUse = nullptr;
        }
    }
    // Its caller was promised an ending all the same.
    if (orphaned) EndTransfer(false, 0);
    p_->transferCv.notify_all();
}

int CM_Common::MemoryTransferQuery() {
    RaiseEvent(MessageEvent::TransferUnsupported, -1);
    return -1;
}

int CM_Common::MemoryTransferUnit() const {
    return std::max(TransferBlockSize(), 0);
}

}  // namespace Nyx
