#include "connection/SerialTransfer.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "connection/exchange/Exchange.h"
#include "connection/exchange/Request.h"
#include "nyx/connection/CM_Common.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "types/BufferClear.h"

namespace Nyx {

namespace SerialTransfer {

namespace {

constexpr auto kTransferTurn = std::chrono::milliseconds(100);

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

BlockTransferEngine::BlockTransferEngine(CM_Common& owner, const std::atomic<bool>& stopping,
                                         std::function<void(int, int)> raise)
    : owner_(owner), stopping_(stopping), raise_(std::move(raise)) {}

void BlockTransferEngine::Submit(const Request& request, int state) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        request_ = std::make_unique<Request>(request);
        state_ = state;
    }
    condition_.notify_one();
}

void BlockTransferEngine::Submit(const Request& request) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        request_ = std::make_unique<Request>(request);
    }
    condition_.notify_one();
}

void BlockTransferEngine::Wake() {
    condition_.notify_all();
}

void BlockTransferEngine::EndOrphan() {
    // The worker finishes every transfer it was handed before it ends; should one still be
    // here, its caller was promised an ending all the same.
    bool orphaned = false;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        orphaned = request_ != nullptr;
        request_.reset();
        state_ = 0;
    }
    if (orphaned) {
        raise_(MessageEvent::TransferError, -1);
        raise_(MessageEvent::TransferComplete, 0);
    }
}

bool BlockTransferEngine::Run(Request& request, int& moved) {
    moved = 0;
    if (!request.download) ClearBuffer(*request.data);
    Blocks blocks(request.length);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < blocks.Count(); ++i, blocks.Next()) {
        // Checked between blocks, so that Disconnect does not wait for a long transfer.
        if (!owner_.IsOpen() || stopping_) return false;
        const int n = std::min(BlockSize, blocks.Remaining());
        if (request.download) {
            const auto from = static_cast<std::size_t>(moved);
            // The caller was asked to leave the buffer alone; should it have shrunk it, stop
            // rather than read past its end.
            if (from + static_cast<std::size_t>(n) > request.data->size()) return false;
            bytes.assign(request.data->begin() + static_cast<std::ptrdiff_t>(from),
                         request.data->begin() + static_cast<std::ptrdiff_t>(from + n));
            if (!Exchanged(&owner_, BlockWrite(blocks.Index(), bytes.data(), n))) return false;
        } else {
            // A short block would shift every later byte of the image.
            const auto payload =
                FetchPayload(&owner_, BlockRead(blocks.Index(), n), static_cast<std::size_t>(n));
            if (!payload) return false;
            request.data->insert(request.data->end(), payload->begin(), payload->end());
        }
        moved += n;
    }
    return true;
}

void BlockTransferEngine::Work() {
    for (;;) {
        bool ok = false;
        int moved = 0;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            condition_.wait_for(lk, kTransferTurn, [this] { return request_ || !owner_.IsOpen(); });
            // A transfer handed over is always finished, if only as a failure, so that its
            // caller gets its ending events.
            if (!request_) {
                if (!owner_.IsOpen()) return;
                continue;
            }
            ok = Run(*request_, moved);
            request_.reset();
            state_ = 0;
        }
        // Raised with no connection lock held, like every other message event.
        if (!ok) raise_(MessageEvent::TransferError, -1);
        raise_(MessageEvent::TransferComplete, moved);
    }
}

}  // namespace SerialTransfer

}  // namespace Nyx
