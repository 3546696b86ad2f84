/*
 * Pairs one request with the reply parsed for it, and keeps the status and times of the exchange.
 * The constructor frames the request at once, so later changes to the HostReport do not reach the
 * bytes held here. Received bytes go straight to the reply through ParseByte, or are stored by
 * AppendBytes until ParsePendingBytes feeds them in. Parsing does not change the status; SetStatus
 * does.
 */
#include "nyx/messages/Message.h"

#include <array>
#include <atomic>

#include "messages/ReportSerialiser.h"

namespace Nyx {

namespace {

// Messages are made on callers' threads and on interrupt threads at once.
std::atomic<int> nextMessageId{1};

// Indexed by the numeric status, so the order must follow the Status values: 2 reads SEND_ERROR.
constexpr std::array<const char*, 12> kStatusTexts = {
    "UNSENT",         "SENT",
    "SEND_ERROR",     "TIMEOUT_ON_SEND",
    "RX_PARTIAL",     "RX_OK",
    "CANCELLED",      "TIMEOUT_ON_RXCV",
    "RX_ERROR_VALID", "RX_ERROR_INVALID",
    "INTERRUPT",      "PROCESSED_INTERRUPT",
};

}  // namespace

Message::Message(const HostReport& request)
    : frame_(ReportSerialiser::Frame(request)),
      id_(nextMessageId.fetch_add(1)),
      status_(UNSENT),
      requestAddress_(request.HeaderRef().ADDR),
      replyEchoesAddress_(request.ReplyEchoesAddress()) {}

Message::~Message() = default;

int Message::GetId() const {
    return id_;
}
void Message::SetStatus(Status status) {
    status_ = status;
}
Message::Status Message::GetStatus() const {
    return status_;
}
std::string Message::GetStatusText() const {
    return StatusText(status_);
}

// The cast turns a negative value into a huge index, so one comparison covers both ends of the
// range; outside it the text is empty.
std::string Message::StatusText(Status status) {
    const auto i = static_cast<std::size_t>(status);
    return i < kStatusTexts.size() ? kStatusTexts[i] : "";
}

void Message::MarkSendTime() {
    sendTime_ = std::chrono::steady_clock::now();
}
void Message::MarkReceiveTime() {
    receiveTime_ = std::chrono::steady_clock::now();
}

std::chrono::milliseconds Message::TimeSinceSent() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 sendTime_);
}

// Meaningful only after both times are marked. The cast cuts towards zero: 1.9 ms reads as 1.
std::chrono::milliseconds Message::RoundTripTime() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(receiveTime_ - sendTime_);
}

// Negative when the reply was marked a millisecond or more before t.
std::chrono::milliseconds Message::ReceivedAfter(std::chrono::steady_clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(receiveTime_ - t);
}

const std::vector<uint8_t>& Message::GetFrameBytes() {
    return frame_;
}

uint16_t Message::RequestAddress() const {
    return requestAddress_;
}

bool Message::ReplyEchoesAddress() const {
    return replyEchoesAddress_;
}

void Message::ParseByte(uint8_t byte) {
    response_.ParseByte(byte);
}

void Message::AppendBytes(const std::vector<uint8_t>& bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

bool Message::HasPendingBytes() const {
    return !pending_.empty();
}

// Returns the last byte fed in, or 0x20 when nothing was pending. Bytes that follow a complete
// frame are ignored by the parser but still count as the last one.
uint8_t Message::ParsePendingBytes() {
    uint8_t last = 0x20;
    for (const uint8_t b : pending_) {
        last = b;
        response_.ParseByte(b);
    }
    // Given back, not only emptied: the message may stay listed long after.
    std::vector<uint8_t>().swap(pending_);
    return last;
}

// Pending bytes stay stored, and the next ParsePendingBytes feeds them to the restarted parser.
void Message::ResetResponse() {
    response_.ResetParser();
}
DeviceReport& Message::Response() {
    return response_;
}

}  // namespace Nyx
