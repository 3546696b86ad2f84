#include "messages/ReportSerialiser.h"

#include "messages/Crc16.h"
#include "nyx/messages/HostReport.h"

namespace Nyx {

void ReportSerialiser::Serialise(const IOReport& report) {
    bytes_.clear();
    const ReportHeader& h = report.header_;
    const std::vector<uint8_t>& payload = report.payload_;
    if (payload.size() > HostReport::MaxPayload) return;
    bytes_.reserve(9 + payload.size());
    bytes_.push_back(h.ID);
    bytes_.push_back(h.HDR);
    bytes_.push_back(h.CONTEXT);
    bytes_.push_back(static_cast<uint8_t>(h.LEN & 0xFF));
    bytes_.push_back(static_cast<uint8_t>(h.LEN >> 8));
    bytes_.push_back(static_cast<uint8_t>(h.ADDR & 0xFF));
    bytes_.push_back(static_cast<uint8_t>(h.ADDR >> 8));
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    const uint16_t crc = Crc16::Of(bytes_.data(), bytes_.size());
    bytes_.push_back(static_cast<uint8_t>(crc & 0xFF));
    bytes_.push_back(static_cast<uint8_t>(crc >> 8));
}

}  // namespace Nyx
