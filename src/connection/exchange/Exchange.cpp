/*
 * Sends a request over a connection and turns the reply into a yes or no, a payload, a 16-bit word
 * or a reason for failure. The Exchange and Fetch functions send the request themselves, most
 * through the blocking call, while the Take functions pick up the reply to a message sent earlier
 * by its id. Nearly all of them pass the reply through GoodPayload, which checks both its status
 * and its length, and Word then decodes the first two bytes. ExchangeUnlessStopped polls instead
 * of blocking, so that its caller can break off the wait.
 */
#include "connection/exchange/Exchange.h"

#include "connection/exchange/Request.h"
#include "nyx/messages/DeviceReport.h"

namespace Nyx {

namespace {

// A good reply's payload of exactly `length` bytes, or of at least that many.
std::optional<std::vector<uint8_t>> GoodPayload(const DeviceReport& reply, std::size_t length,
                                                bool exact = true) {
    // A bad status and a wrong length both end as nullopt; a caller that must tell them apart uses
    // FetchReply or ReplyFault.
    if (!IsGoodReply(reply)) return std::nullopt;
    auto payload = reply.GetPayload<std::vector<unsigned char>>();
    if (exact ? payload.size() != length : payload.size() < length) return std::nullopt;
    return payload;
}

std::optional<uint16_t> Word(const std::optional<std::vector<uint8_t>>& bytes) {
    if (!bytes) return std::nullopt;
    // Low byte first: the bytes 0x34 0x12 give 0x1234. There is no length check here, so callers
    // must pass at least two bytes or nullopt.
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
    // Separates a reply that arrived but reports a problem from no reply at all.
    return reply.Done() ? ReplyKind::NotGood : ReplyKind::None;
}

std::optional<std::vector<uint8_t>> FetchPayload(IConnectionManager* connection,
                                                 const HostReport& request, std::size_t length) {
    if (connection == nullptr) return std::nullopt;
    return GoodPayload(connection->SendMsgBlocking(request), length);
}

// Kind and payload are judged separately: a good reply shorter than minLength has the kind Good,
// no payload, and a fault that says it carried too few bytes.
FetchedReply FetchReply(IConnectionManager* connection, const HostReport& request,
                        std::size_t minLength) {
    if (connection == nullptr) return {ReplyKind::None, std::nullopt, ReplyFault(DeviceReport())};
    const DeviceReport reply = connection->SendMsgBlocking(request);
    FetchedReply out;
    out.payload = GoodPayload(reply, minLength, false);
    if (!out.payload) out.fault = ReplyFault(reply);
    // Without a completed reply the kind keeps its default value, and the fault is already set.
    if (!reply.Done()) return out;
    out.kind = IsGoodReply(reply) ? ReplyKind::Good : ReplyKind::NotGood;
    return out;
}

std::optional<std::vector<uint8_t>> FetchPayloadAtLeast(IConnectionManager* connection,
                                                        const HostReport& request,
                                                        std::size_t minLength) {
    if (connection == nullptr) return std::nullopt;
    return GoodPayload(connection->SendMsgBlocking(request), minLength, false);
}

std::optional<uint16_t> FetchWord(IConnectionManager* connection, const HostReport& request) {
    // Asks for at least two bytes, so a longer reply is accepted and the bytes after the first two
    // are ignored.
    return Word(FetchPayloadAtLeast(connection, request, 2));
}

std::optional<std::vector<uint8_t>> TakePayload(IConnectionManager* connection, int messageId,
                                                std::size_t length) {
    if (connection == nullptr) return std::nullopt;
    return GoodPayload(connection->GetResponse(messageId), length);
}

std::optional<std::vector<uint8_t>> TakePayloadAtLeast(IConnectionManager* connection,
                                                       int messageId, std::size_t minLength) {
    if (connection == nullptr) return std::nullopt;
    return GoodPayload(connection->GetResponse(messageId), minLength, false);
}

std::optional<uint16_t> TakeWord(IConnectionManager* connection, int messageId) {
    return Word(TakePayloadAtLeast(connection, messageId, 2));
}

const char* ReplyFault(IConnectionManager* connection, int messageId) {
    if (connection == nullptr) return "did not come";
    return ReplyFault(connection->GetResponse(messageId));
}

// The first test that matches names the fault, so a reply that is both corrupted and refused
// counts as corrupted. The last text is what remains when no status test matches, so it holds only
// for a reply whose payload was already found too short; a good reply of full length would get it
// too.
const char* ReplyFault(const DeviceReport& reply) {
    if (!reply.Done()) return "did not come";
    if (reply.IsCrcError()) return "came back corrupted";
    if (reply.IsNAK()) return "was refused";
    if (reply.HasErrorFlag()) return "carried the error flag";
    if (reply.IsUnacknowledged()) return "was not acknowledged";
    return "carried fewer bytes than asked for";
}

// Looser than TakeWord: a reply that is refused or carries the error flag still yields its word,
// as long as it arrived uncorrupted with two bytes or more.
std::optional<uint16_t> TakeAnsweredWord(IConnectionManager* connection, int messageId) {
    if (connection == nullptr) return std::nullopt;
    const DeviceReport reply = connection->GetResponse(messageId);
    if (!reply.Done() || reply.IsCrcError()) return std::nullopt;
    auto payload = reply.GetPayload<std::vector<unsigned char>>();
    if (payload.size() < 2) return std::nullopt;
    return Word(payload);
}

// Gives three outcomes: nullopt when no reply came, an empty string when goodReplyOnly is set and
// the reply is not good, and otherwise the payload as text, whatever the reply's status.
std::optional<std::string> RequestUnitName(IConnectionManager& connection, bool goodReplyOnly) {
    const DeviceReport reply = connection.SendMsgBlocking(ReadRequest(
        FunctionCode::SettingsBlocks, SettingsBlock::UnitName, SettingsBlock::UnitNameBytes));
    if (!reply.Done()) return std::nullopt;
    if (goodReplyOnly && !IsGoodReply(reply)) return std::string();
    return reply.GetPayload<std::string>();
}

// The caller reads the outcome from two fields: queued is false when the request never went out,
// and a reply that is not Done means the wait ended by time, by a closed connection or by pause
// returning false.
QueuedReply ExchangeUnlessStopped(IConnectionManager* connection, const HostReport& request,
                                  const std::function<bool(std::chrono::milliseconds)>& pause) {
    QueuedReply out;
    if (connection == nullptr) return out;
    const int id = connection->SendMsg(request);
    if (id < 0) return out;
    out.queued = true;
    // A reply is looked for every few milliseconds: the callers that wait this way wait seldom.
    constexpr auto kLook = std::chrono::milliseconds(5);
    const auto giveUp = std::chrono::steady_clock::now() + MessageBound(*connection);
    for (;;) {
        // The reply is looked up before the deadline is tested, so one that came during the last
        // pause is still returned.
        out.reply = connection->GetResponse(id);
        if (out.reply.Done()) return out;
        if (std::chrono::steady_clock::now() >= giveUp || !connection->IsOpen()) return out;
        // The pause is both the sleep between looks and the stop signal; it must really wait, or
        // this loop spins until the deadline.
        if (!pause(kLook)) return out;
    }
}

std::optional<uint16_t> FetchWordUnlessStopped(
    IConnectionManager* connection, const HostReport& request,
    const std::function<bool(std::chrono::milliseconds)>& pause) {
    // A request that was not queued also leaves a reply that is not Done, so the one test below
    // covers every way of failing to get an answer.
    const QueuedReply r = ExchangeUnlessStopped(connection, request, pause);
    if (!r.reply.Done()) return std::nullopt;
    auto payload = GoodPayload(r.reply, 2, false);
    return Word(payload);
}

// One receive time plus one send time for each message: with receive at 1000 ms, send at 200 ms
// and a count of 3 the bound is 1600 ms. A count of 0 is taken as 1, so the bound always includes
// one send.
std::chrono::milliseconds MessageBound(const IConnectionManager& connection, std::size_t count) {
    const ConnectionTimeouts t = connection.GetTimeouts();
    return t.receive + t.send * static_cast<long long>(count == 0 ? 1 : count);
}

}  // namespace Nyx
