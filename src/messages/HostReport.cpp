#include "nyx/messages/HostReport.h"

#include <optional>

#include "messages/ReportSerialiser.h"

namespace Nyx {

struct HostReport::Impl {
    ReportSerialiser serialiser;
    bool built = false;
    std::optional<bool> echoesAddress;
};

namespace {

uint16_t DefaultLength(uint8_t fc, bool read, uint16_t address) {
    switch (fc) {
        case 0:
        case 3:
        case 5:
        case 7:
        case 8:
        case 12:
        case 15:
        case 17:
        case 33:
            return 2;
        case 1:
            return 1;
        case 4:
        case 10:
        case 11:
            return read ? 16 : 2;
        case 6:
        case 18:
            return 64;
        case 20:
            return 8;
        case 32:
        case 48:
            // The firmware upgrade reads 4 bytes at 0, a 16-bit value at 1 and a 32-bit value at
            // 2, and writes one byte at 0.
            if (read) {
                if (address == 0 || address == 2) return 4;
                if (address == 1) return 2;
                return 0;
            }
            return address == 0 ? 1 : 0;
        default:
            return 0;
    }
}

}  // namespace

HostReport::HostReport() : p_(std::make_unique<Impl>()) {}

HostReport::HostReport(const ReportHeader& header)
    : IOReport(header), p_(std::make_unique<Impl>()) {}

HostReport::HostReport(uint8_t functionCode, uint8_t readFlag)
    : HostReport(functionCode, readFlag, 0) {}

HostReport::HostReport(uint8_t functionCode, uint8_t readFlag, uint16_t address)
    : p_(std::make_unique<Impl>()) {
    ReportHeader h;
    // Codes with bit 0x10 are the controller's (frame kind 4), the others the synthesiser's.
    h.ID = (functionCode & 0x10) ? 4 : 1;
    h.HDR = static_cast<uint8_t>((functionCode & 0x0F) | readFlag);
    h.CONTEXT = (functionCode & 0x20) ? 1 : 0;
    h.ADDR = address;
    h.LEN = DefaultLength(functionCode, (readFlag & 0x80) != 0, address);
    SetHeader(h);
}

HostReport::HostReport(const HostReport& other)
    : IOReport(other), p_(std::make_unique<Impl>(*other.p_)) {
    p_->built = false;
}

HostReport& HostReport::operator=(const HostReport& other) {
    if (this != &other) {
        IOReport::operator=(other);
        *p_ = *other.p_;
        // A message copies its request this way and must frame what it copied, not a frame
        // cached before the source's last change.
        p_->built = false;
    }
    return *this;
}

HostReport::~HostReport() = default;

const std::vector<uint8_t>& HostReport::GetFrameBytes() {
    if (!p_->built) {
        p_->serialiser.Serialise(*this);
        p_->built = true;
    }
    return p_->serialiser.GetBytes();
}

bool HostReport::ReplyEchoesAddress() const {
    if (p_->echoesAddress) return *p_->echoesAddress;
    // The image-table add: controller frame kind 4, function nibble 5, a write with CONTEXT 0.
    const ReportHeader& h = HeaderRef();
    const bool tableAdd = h.ID == 4 && (h.HDR & 0x8F) == 0x05 && h.CONTEXT == 0;
    return !tableAdd;
}

void HostReport::SetReplyEchoesAddress(bool echoes) {
    p_->echoesAddress = echoes;
}

}  // namespace Nyx
