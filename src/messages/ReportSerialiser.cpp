/*
 * Lays a report out as seven header bytes, the payload and a two-byte checksum, with 16-bit values
 * low byte first whatever the host's byte order.
 */
#include "messages/ReportSerialiser.h"

#include "messages/Crc16.h"
#include "messages/privateutil.h"
#include "nyx/messages/HostReport.h"

namespace Nyx {

std::vector<uint8_t> ReportSerialiser::Frame(const IOReport& report) {
    std::vector<uint8_t> bytes;
    const ReportHeader& h = report.header_;
    const std::vector<uint8_t>& payload = report.payload_;
    if (payload.size() > HostReport::MaxPayload) {
        NYX_LOG(error) << "Request payload longer than " << HostReport::MaxPayload << " bytes (LEN "
                       << h.LEN << "); request not framed";
        return bytes;
    }
    // Seven header bytes and two of CRC: a 64-byte payload makes a frame of 73.
    bytes.reserve(9 + payload.size());
    bytes.push_back(h.ID);
    bytes.push_back(h.HDR);
    bytes.push_back(h.CONTEXT);
    bytes.push_back(static_cast<uint8_t>(h.LEN & 0xFF));
    bytes.push_back(static_cast<uint8_t>(h.LEN >> 8));
    bytes.push_back(static_cast<uint8_t>(h.ADDR & 0xFF));
    bytes.push_back(static_cast<uint8_t>(h.ADDR >> 8));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // Taken before its own two bytes are appended, since it covers just the header and the
    // payload.
    const uint16_t crc = Crc16::Of(bytes.data(), bytes.size());
    bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    return bytes;
}

}  // namespace Nyx
