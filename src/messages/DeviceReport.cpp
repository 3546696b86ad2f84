/*
 * Feeds received bytes to a ReportParser, which fills this object's header and payload, and turns
 * the parser's status and the HDR bits into yes/no answers. The HDR tests read whatever header is
 * stored, so they describe a reply only once Done() is true. IsGoodReply joins the tests into one
 * verdict.
 */
#include "nyx/messages/DeviceReport.h"

#include <utility>

#include "messages/ReportParser.h"

namespace Nyx {

namespace {

constexpr uint8_t kInterlock = 0x80;
constexpr uint8_t kAck = 0x40;
constexpr uint8_t kRefused = 0x20;
constexpr uint8_t kError = 0x10;

}  // namespace

struct DeviceReport::Impl {
    ReportParser parser;
};

DeviceReport::DeviceReport() : p_(std::make_unique<Impl>()) {}

DeviceReport::DeviceReport(const DeviceReport& other)
    : IOReport(other), p_(std::make_unique<Impl>(*other.p_)) {}

DeviceReport& DeviceReport::operator=(const DeviceReport& other) {
    if (this != &other) {
        IOReport::operator=(other);
        *p_ = *other.p_;
    }
    return *this;
}

// The parser is copied even on a move, so other keeps a non-null p_ and can still be used; moving
// the base first does not touch p_.
DeviceReport::DeviceReport(DeviceReport&& other)
    : IOReport(std::move(other)), p_(std::make_unique<Impl>(*other.p_)) {}

DeviceReport& DeviceReport::operator=(DeviceReport&& other) {
    if (this != &other) {
        IOReport::operator=(std::move(other));
        *p_ = *other.p_;
    }
    return *this;
}

DeviceReport::~DeviceReport() = default;

void DeviceReport::ParseByte(uint8_t byte) {
    p_->parser.ParseByte(*this, byte);
}
// Header and payload keep the old reply until new bytes overwrite them.
void DeviceReport::ResetParser() {
    p_->parser.Reset();
}

// A bad CRC also ends a frame, so true does not mean the reply is usable.
bool DeviceReport::Done() const {
    const int s = p_->parser.GetStatus();
    return s == ReportParser::CompleteGood || s == ReportParser::CompleteBadCrc;
}
bool DeviceReport::IsCrcError() const {
    return p_->parser.GetStatus() == ReportParser::CompleteBadCrc;
}
bool DeviceReport::IsStartError() const {
    return p_->parser.GetStatus() == ReportParser::StartError;
}

bool DeviceReport::IsInterlockAlarm() const {
    return (HeaderRef().HDR & kInterlock) != 0;
}
bool DeviceReport::HasErrorFlag() const {
    return (HeaderRef().HDR & kError) != 0;
}
// Bit 0x40 wins over 0x20: HDR 0x25 gives true, 0x65 gives false.
bool DeviceReport::IsNAK() const {
    const uint8_t hdr = HeaderRef().HDR;
    return (hdr & kAck) == 0 && (hdr & kRefused) != 0;
}
bool DeviceReport::IsUnacknowledged() const {
    return (HeaderRef().HDR & (kAck | kRefused)) == 0;
}

bool IsGoodReply(const DeviceReport& reply) {
    return reply.Done() && !reply.IsCrcError() && !reply.IsNAK() && !reply.IsUnacknowledged() &&
           !reply.HasErrorFlag();
}

}  // namespace Nyx
