#include "connection/exchange/Exchange.h"

#include "connection/exchange/Request.h"
#include "nyx/messages/DeviceReport.h"

namespace Nyx {

bool Exchanged(IConnectionManager* connection, const HostReport& request) {
    return connection != nullptr && IsGoodReply(connection->SendMsgBlocking(request));
}

std::optional<std::vector<uint8_t>> FetchPayload(IConnectionManager* connection,
                                                 const HostReport& request, std::size_t length) {
    if (connection == nullptr) return std::nullopt;
    const DeviceReport reply = connection->SendMsgBlocking(request);
    if (!IsGoodReply(reply)) return std::nullopt;
    auto payload = reply.GetPayload<std::vector<unsigned char>>();
    if (payload.size() != length) return std::nullopt;
    return payload;
}

std::optional<uint16_t> FetchWord(IConnectionManager* connection, const HostReport& request) {
    const auto bytes = FetchPayload(connection, request, 2);
    if (!bytes) return std::nullopt;
    return static_cast<uint16_t>((*bytes)[0] | ((*bytes)[1] << 8));
}

std::optional<std::string> RequestUnitName(IConnectionManager& connection, bool goodReplyOnly) {
    const DeviceReport reply = connection.SendMsgBlocking(ReadRequest(
        FunctionCode::SettingsBlocks, SettingsBlock::UnitName, SettingsBlock::UnitNameBytes));
    if (!reply.Done()) return std::nullopt;
    if (goodReplyOnly && !IsGoodReply(reply)) return std::string();
    return reply.GetPayload<std::string>();
}

std::chrono::milliseconds MessageBound(const IConnectionManager& connection, std::size_t count) {
    const ConnectionTimeouts t = connection.GetTimeouts();
    return t.receive + t.send * static_cast<long long>(count == 0 ? 1 : count);
}

}  // namespace Nyx
