// The serial links' memory path: how a transfer splits into 64-byte blocks, the request that
// carries each block, and the engine that moves one transfer's blocks on a worker thread. The
// block arithmetic needs no port or thread, so that it is checked on its own.
#pragma once

#include <atomic>
#include <boost/container/deque.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "nyx/messages/HostReport.h"

namespace Nyx {

class CM_Common;

namespace SerialTransfer {

constexpr int BlockSize = 64;
// A block number travels as ADDR (low 16 bits) and CONTEXT (the next 8): beyond this many
// blocks the number would wrap and a block would land on another.
constexpr int64_t MaxBlocks = int64_t{1} << 24;
constexpr int64_t MaxLength = MaxBlocks * BlockSize;

/// The size a download is padded to: whole blocks, and one block for an empty buffer.
int64_t PaddedSize(int64_t size);

/// The write (download) or read (upload) request of one block; `bytes` is the payload of a
/// write, or how many bytes a read asks for.
HostReport BlockWrite(int blockIndex, const uint8_t* bytes, int count);
HostReport BlockRead(int blockIndex, int count);
/// The image-table read that prepares an upload of the image at the index.
HostReport UploadSetup(int index);

/// Progress through one transfer, a block at a time. The first block is number 1; the unit sees
/// the block index, number - 1.
class Blocks {
  public:
    explicit Blocks(int length);

    int Length() const { return length_; }
    int Count() const { return count_; }
    int Number() const { return number_; }
    int Index() const { return number_ - 1; }
    /// Bytes of the current block: a whole block, or what is left of the length for the last.
    int Remaining() const { return remaining_; }
    /// On to the next block; nothing changes after the last.
    void Next();

  private:
    int length_;
    int count_;
    int number_ = 0;
    int remaining_ = 0;
};

/// One memory transfer at a time over a link that carries it as ordinary request/reply
/// exchanges, one block each. The transport decides whether a transfer may start; this moves it
/// and raises its ending events.
class BlockTransferEngine {
  public:
    struct Request {
        boost::container::deque<uint8_t>* data = nullptr;  // the caller's; not owned
        uint32_t address = 0;
        int length = 0;
        int index = 0;
        bool download = true;
    };

    /// `stopping` is the transport's closing flag, tested between blocks; `raise` raises a
    /// message event on the calling thread.
    BlockTransferEngine(CM_Common& owner, const std::atomic<bool>& stopping,
                        std::function<void(int messageEvent, int param)> raise);

    /// 0 idle, 1 download, 2 upload.
    std::atomic<int>& State() { return state_; }

    /// Hands a transfer to the worker, setting the state with it under the transfer lock.
    void Submit(const Request& request, int state);
    /// Hands a transfer to the worker whose state the caller has already claimed.
    void Submit(const Request& request);

    /// The worker thread's loop; returns once the connection is closed and nothing is pending.
    void Work();
    /// Wakes the worker so that it notices the connection closing.
    void Wake();
    /// After the worker is joined: ends a transfer it never took.
    void EndOrphan();

  private:
    // Moves the blocks of one transfer; false when it stopped short. `moved` counts the bytes
    // of the blocks the unit answered in good order.
    bool Run(Request& request, int& moved);

    CM_Common& owner_;
    const std::atomic<bool>& stopping_;
    std::function<void(int, int)> raise_;
    std::atomic<int> state_{0};
    std::unique_ptr<Request> request_;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable condition_;
};

}  // namespace SerialTransfer

}  // namespace Nyx
