#include "connection/exchange/Request.h"

namespace Nyx {

HostReport MakeRequest(uint8_t functionCode, uint8_t access, uint16_t address,
                       std::optional<uint8_t> context, uint16_t length,
                       const std::vector<uint8_t>& payload) {
    const bool read = (access & Access::Read) != 0;
    HostReport request(functionCode, read ? Access::Read : Access::Write, address);
    if (!read) request.SetPayload(payload);
    ReportHeader& header = request.HeaderRef();
    if (context) header.CONTEXT = *context;
    // The payload setter keeps only the low 16 bits of its length; an oversized write is left
    // for the connection to refuse rather than sent with a LEN that lies.
    header.LEN = read ? length : static_cast<uint16_t>(payload.size());
    return request;
}

HostReport ReadRequest(uint8_t functionCode, uint16_t address, uint16_t length,
                       std::optional<uint8_t> context) {
    return MakeRequest(functionCode, Access::Read, address, context, length);
}

HostReport WriteRequest(uint8_t functionCode, uint16_t address, const std::vector<uint8_t>& payload,
                        std::optional<uint8_t> context) {
    return MakeRequest(functionCode, Access::Write, address, context, 0, payload);
}

}  // namespace Nyx
