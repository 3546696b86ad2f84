#include "connection/SerialTransfer.h"

#include <algorithm>
#include <vector>

namespace Nyx {

namespace SerialTransfer {

namespace {

constexpr uint8_t kRead = 0x80;
constexpr uint8_t kWrite = 0x00;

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

}  // namespace SerialTransfer

}  // namespace Nyx
