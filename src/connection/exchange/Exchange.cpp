#include "connection/exchange/Exchange.h"

#include "connection/exchange/Request.h"
#include "nyx/messages/DeviceReport.h"

namespace Nyx {

namespace {

std::optional<std::vector<uint8_t>> GoodPayload(const DeviceReport& reply, std::size_t length) {
    if (!IsGoodReply(reply)) return std::nullopt;
    auto payload = reply.GetPayload<std::vector<unsigned char>>();
    if (payload.size() != length) return std::nullopt;
    return payload;
}

std::optional<uint16_t> Word(const std::optional<std::vector<uint8_t>>& bytes) {
    if (!bytes) return std::nullopt;
    return static_cast<uint16_t>((*bytes)[0] | ((*bytes)[1] << 8));
}

}  // namespace

bool Exchanged(IConnectionManager* connection, const HostReport& request) {
    return connection != nullptr && IsGoodReply(connection->SendMsgBlocking(request));
}

ReplyKind ExchangeReply(IConnectionManager* connection, const HostReport& request) {
    if (connection == nullptr) return ReplyKind::None;
    const DeviceReport reply = connection->SendMsgBlocking(request);
    if (IsGoodReply(reply)) return ReplyKind::Good;
    return reply.Done() ? ReplyKind::NotGood : ReplyKind::None;
}

std::optional<std::vector<uint8_t>> FetchPayload(IConnectionManager* connection,
                                                 const HostReport& request, std::size_t length) {
    if (connection == nullptr) return std::nullopt;
    return GoodPayload(connection->SendMsgBlocking(request), length);
}

std::optional<std::vector<uint8_t>> FetchPayloadAtLeast(IConnectionManager* connection,
                                                        const HostReport& request,
                                                        std::size_t minLength) {
    if (connection == nullptr) return std::nullopt;
    const DeviceReport reply = connection->SendMsgBlocking(request);
    if (!IsGoodReply(reply)) return std::nullopt;
    auto payload = reply.GetPayload<std::vector<unsigned char>>();
    if (payload.size() < minLength) return std::nullopt;
    return payload;
}

std::optional<uint16_t> FetchWord(IConnectionManager* connection, const HostReport& request) {
    return Word(FetchPayload(connection, request, 2));
}

std::optional<std::vector<uint8_t>> TakePayload(IConnectionManager* connection, int messageId,
                                                std::size_t length) {
    if (connection == nullptr) return std::nullopt;
    return GoodPayload(connection->GetResponse(messageId), length);
}

std::optional<uint16_t> TakeWord(IConnectionManager* connection, int messageId) {
    return Word(TakePayload(connection, messageId, 2));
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
