#include "messages/ReportParser.h"

#include "messages/Crc16.h"

namespace Nyx {

namespace {

constexpr uint16_t kReservedPayload = 1024;

bool IsStartByte(uint8_t b) {
    return b == 0x02 || b == 0x05 || b == 0x49;
}

}  // namespace

void ReportParser::Reset() {
    state_ = 0;
    status_ = Idle;
}

void ReportParser::ParseByte(IOReport& report, uint8_t b) {
    // A completed reply takes nothing more: a following byte belongs to the next message.
    if (status_ == CompleteGood || status_ == CompleteBadCrc) return;

    ReportHeader& h = report.header_;
    switch (state_) {
        case 0:
            if (IsStartByte(b)) {
                runningCrc_ = Crc16::Update(0, b);
                h.ID = b;
                count_ = 0;
                status_ = InProgress;
                state_ = 1;
            } else {
                status_ = StartError;
            }
            break;
        case 1:
            h.HDR = b;
            runningCrc_ = Crc16::Update(runningCrc_, b);
            state_ = 2;
            break;
        case 2:
            h.CONTEXT = b;
            runningCrc_ = Crc16::Update(runningCrc_, b);
            state_ = 3;
            break;
        case 3:
            h.LEN = static_cast<uint16_t>((h.LEN & 0xFF00) | b);
            runningCrc_ = Crc16::Update(runningCrc_, b);
            state_ = 4;
            break;
        case 4:
            h.LEN = static_cast<uint16_t>((h.LEN & 0x00FF) | (b << 8));
            runningCrc_ = Crc16::Update(runningCrc_, b);
            state_ = 5;
            break;
        case 5:
            h.ADDR = static_cast<uint16_t>((h.ADDR & 0xFF00) | b);
            runningCrc_ = Crc16::Update(runningCrc_, b);
            state_ = 6;
            break;
        case 6:
            h.ADDR = static_cast<uint16_t>((h.ADDR & 0x00FF) | (b << 8));
            runningCrc_ = Crc16::Update(runningCrc_, b);
            report.payload_.clear();
            // Sized once for the payload the header announces, so that a reply holds no spare
            // room while it stays listed; a length no reply of the kit's needs is left to grow
            // as the bytes really arrive.
            if (h.LEN <= kReservedPayload) report.payload_.reserve(h.LEN);
            state_ = h.LEN > 0 ? 7 : 8;
            break;
        case 7:
            report.payload_.push_back(b);
            ++count_;
            runningCrc_ = Crc16::Update(runningCrc_, b);
            if (count_ >= h.LEN) state_ = 8;
            break;
        case 8:
            receivedCrc_ = b;
            state_ = 9;
            break;
        case 9: {
            receivedCrc_ = static_cast<uint16_t>((receivedCrc_ & 0x00FF) | (b << 8));
            status_ = runningCrc_ == receivedCrc_ ? CompleteGood : CompleteBadCrc;
            state_ = 10;
            break;
        }
        default:
            break;
    }
}

}  // namespace Nyx
