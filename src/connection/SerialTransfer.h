// The block links' memory path (the serial links and the in-process test link): how a transfer
// splits into 64-byte blocks, the request that carries each block, and the engine that moves
// one transfer's blocks. The
// block arithmetic needs no port or thread, so that it is checked on its own.
#pragma once

#include <cstdint>
#include <functional>

#include "nyx/connection/CM_Common.h"
#include "nyx/messages/HostReport.h"

namespace Nyx {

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

/// The checks of a link that moves memory in blocks before it takes a transfer: a download's
/// address must be a multiple of 8 and its length fit the block numbers; an upload's length
/// must too, and the unit must take the image-table read that selects the image (a good reply:
/// one refused, flagged or not answered refuses the upload). Each refusal logs one line.
bool CheckBlockTransfer(IConnectionManager& link, CM_Common::MemoryTransfer& transfer);

/// Moves one transfer a block at a time as ordinary request/reply exchanges: true when every
/// block went through; `moved` counts the bytes of the blocks the unit answered in good order.
/// `goesOn` is asked between blocks, so that a closing connection does not wait for the rest.
bool MoveBlocks(IConnectionManager& link, CM_Common::MemoryTransfer& transfer, int& moved,
                const std::function<bool()>& goesOn);

}  // namespace SerialTransfer

}  // namespace Nyx
