// The serial links' memory path as pure logic: how a transfer splits into 64-byte blocks and the
// request that carries each block. Kept apart from the port and its threads so that the block
// arithmetic is checked on its own.
#pragma once

#include <cstdint>

#include "nyx/messages/HostReport.h"

namespace Nyx {

namespace SerialTransfer {

constexpr int BlockSize = 64;
constexpr uint8_t BlockFunctionCode = 18;
constexpr uint8_t ImageTableFunctionCode = 21;
// CONTEXT of the image-table read that selects the image an upload then reads.
constexpr uint8_t UploadSetupContext = 2;
constexpr uint16_t ImageRecordSize = 49;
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

}  // namespace SerialTransfer

}  // namespace Nyx
