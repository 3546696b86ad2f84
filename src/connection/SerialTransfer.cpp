#include "connection/SerialTransfer.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "nyx/connection/CM_Common.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {

namespace SerialTransfer {

namespace {

constexpr uint8_t kRead = 0x80;
constexpr uint8_t kWrite = 0x00;
constexpr auto kTransferTurn = std::chrono::milliseconds(100);

// Block numbers from 65536 on carry their high bits in CONTEXT.
void SetBlockNumber(HostReport& r, int blockIndex) {
    const auto block = static_cast<uint32_t>(blockIndex);
    r.HeaderRef().ADDR = static_cast<uint16_t>(block & 0xFFFFu);
    if (block > 0xFFFFu) r.HeaderRef().CONTEXT = static_cast<uint8_t>((block >> 16) & 0xFFu);
}

}  // namespace

int64_t PaddedSize(int64_t size) {
    return size <= 0 ? BlockSize : ((size - 1) / BlockSize + 1) * BlockSize;
}

HostReport BlockWrite(int blockIndex, const uint8_t* bytes, int count) {
    HostReport r(BlockFunctionCode, kWrite);
    r.SetPayload(std::vector<unsigned char>(bytes, bytes + std::max(count, 0)));
    SetBlockNumber(r, blockIndex);
    return r;
}

HostReport BlockRead(int blockIndex, int count) {
    HostReport r(BlockFunctionCode, kRead);
    r.HeaderRef().LEN = static_cast<uint16_t>(std::clamp(count, 0, BlockSize));
    SetBlockNumber(r, blockIndex);
    return r;
}

HostReport UploadSetup(int index) {
    HostReport r(ImageTableFunctionCode, kRead, static_cast<uint16_t>(index & 0xFFFF));
    r.HeaderRef().CONTEXT = UploadSetupContext;
    r.HeaderRef().LEN = ImageRecordSize;
    return r;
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
    if (!request.download) request.data->clear();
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
            const DeviceReport reply =
                owner_.SendMsgBlocking(BlockWrite(blocks.Index(), bytes.data(), n));
            if (!IsGoodReply(reply)) return false;
        } else {
            const DeviceReport reply = owner_.SendMsgBlocking(BlockRead(blocks.Index(), n));
            const auto payload = reply.GetPayload<std::vector<unsigned char>>();
            // A short block would shift every later byte of the image.
            if (!IsGoodReply(reply) || payload.size() != static_cast<std::size_t>(n)) return false;
            request.data->insert(request.data->end(), payload.begin(), payload.end());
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
