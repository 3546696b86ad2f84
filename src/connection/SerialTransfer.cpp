#include "connection/SerialTransfer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "connection/exchange/Exchange.h"
#include "connection/exchange/Request.h"
#include "messages/privateutil.h"
#include "types/BufferClear.h"

namespace Nyx {

namespace SerialTransfer {

namespace {

// Block numbers from 65536 on carry their high bits in CONTEXT.
uint16_t BlockAddress(int blockIndex) {
    return static_cast<uint16_t>(static_cast<uint32_t>(blockIndex) & 0xFFFFu);
}
std::optional<uint8_t> BlockContext(int blockIndex) {
    const auto block = static_cast<uint32_t>(blockIndex);
    if (block <= 0xFFFFu) return std::nullopt;
    return static_cast<uint8_t>((block >> 16) & 0xFFu);
}

}  // namespace

int64_t PaddedSize(int64_t size) {
    return size <= 0 ? BlockSize : ((size - 1) / BlockSize + 1) * BlockSize;
}

HostReport BlockWrite(int blockIndex, const uint8_t* bytes, int count) {
    return WriteRequest(FunctionCode::ImageBlocks, BlockAddress(blockIndex),
                        std::vector<uint8_t>(bytes, bytes + std::max(count, 0)),
                        BlockContext(blockIndex));
}

HostReport BlockRead(int blockIndex, int count) {
    return ReadRequest(FunctionCode::ImageBlocks, BlockAddress(blockIndex),
                       static_cast<uint16_t>(std::clamp(count, 0, BlockSize)),
                       BlockContext(blockIndex));
}

HostReport UploadSetup(int index) {
    // The image-table read of the entry selects the image that the block reads then return.
    return ReadRequest(FunctionCode::ImageTable, static_cast<uint16_t>(index & 0xFFFF),
                       kImageRecordBytes, ImageTableContext::ReadEntry);
}

Blocks::Blocks(int length)
    : length_(length),
      count_(length > 0    ? (length - 1) / BlockSize + 1
             : length == 0 ? 1
                           : 0) {
    Next();
}

void Blocks::Next() {
    if (number_ >= count_) return;
    ++number_;
    remaining_ = number_ == count_ ? length_ - (number_ - 1) * BlockSize : BlockSize;
}

bool CheckBlockTransfer(IConnectionManager& link, CM_Common::MemoryTransfer& t) {
    const auto refuse = [&t](const char* why) {
        NYX_LOG(error) << "Memory " << (t.download ? "download" : "upload") << ": not started, "
                       << why;
        return false;
    };
    if (t.download) {
        if (t.address % 8 != 0) return refuse("the address is not a multiple of 8");
        if (t.length > MaxLength) return refuse("the length exceeds what block numbers reach");
        return true;
    }
    // A negative length would ask the unit for a block of 65535 bytes.
    if (t.length < 0 || t.length > MaxLength)
        return refuse("the length is negative or exceeds what block numbers reach");
    // The unit reads the blocks of the image that this selects. A selection it refused,
    // flagged or did not answer leaves the block window on whatever it held: nothing read
    // from it would be the image's.
    if (!Exchanged(&link, UploadSetup(t.index)))
        return refuse("the unit did not take the image-table read that selects the image");
    return true;
}

bool MoveBlocks(IConnectionManager& link, CM_Common::MemoryTransfer& t, int& moved,
                const std::function<bool()>& goesOn) {
    moved = 0;
    if (!t.download) ClearBuffer(*t.data);
    Blocks blocks(t.length);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < blocks.Count(); ++i, blocks.Next()) {
        if (!goesOn()) return false;
        const int n = std::min(BlockSize, blocks.Remaining());
        if (t.download) {
            const auto from = static_cast<std::size_t>(moved);
            // The caller was asked to leave the buffer alone; should it have shrunk it, stop
            // rather than read past its end.
            if (from + static_cast<std::size_t>(n) > t.data->size()) return false;
            bytes.assign(t.data->begin() + static_cast<std::ptrdiff_t>(from),
                         t.data->begin() + static_cast<std::ptrdiff_t>(from + n));
            if (!Exchanged(&link, BlockWrite(blocks.Index(), bytes.data(), n))) return false;
        } else {
            // A short block would shift every later byte of the image.
            const auto payload =
                FetchPayload(&link, BlockRead(blocks.Index(), n), static_cast<std::size_t>(n));
            if (!payload) return false;
            t.data->insert(t.data->end(), payload->begin(), payload->end());
        }
        moved += n;
    }
    return true;
}

}  // namespace SerialTransfer

}  // namespace Nyx
