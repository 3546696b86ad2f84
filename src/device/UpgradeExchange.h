// Requests of one board's upgrade interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "nyx/connection/CM_Common.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"

namespace Nyx {

struct ExchangeTimeouts {
    std::chrono::milliseconds send;
    std::chrono::milliseconds receive;
};

/// The upgrade interface of the synthesiser (target 0, function code 32) or the controller
/// (function code 48).
class UpgradeExchange {
  public:
    UpgradeExchange(IConnectionManager* connection, int target)
        : connection_(connection), fc_(target == 0 ? 32 : 48) {}

    /// The payload of a good reply of exactly `length` bytes.
    std::optional<std::vector<uint8_t>> Read(uint16_t reg, std::size_t length) const {
        if (connection_ == nullptr) return std::nullopt;
        HostReport request(fc_, 0x80, reg);
        ReportHeader h = request.GetHeader();
        h.LEN = static_cast<uint16_t>(length);
        request.SetHeader(h);
        const DeviceReport reply = connection_->SendMsgBlocking(request);
        if (!IsGoodReply(reply)) return std::nullopt;
        auto payload = reply.GetPayload<std::vector<uint8_t>>();
        if (payload.size() != length) return std::nullopt;
        return payload;
    }
    /// True when the board answered the write in good order.
    bool Write(uint16_t reg, const std::vector<uint8_t>& payload) const {
        if (connection_ == nullptr) return false;
        HostReport request(fc_, 0x00, reg);
        request.SetPayload(payload);
        return IsGoodReply(connection_->SendMsgBlocking(request));
    }
    /// Queues a write whose reply nobody examines.
    void Queue(uint16_t reg, const std::vector<uint8_t>& payload) const {
        if (connection_ == nullptr) return;
        HostReport request(fc_, 0x00, reg);
        request.SetPayload(payload);
        connection_->SendMsg(request);
    }
    ExchangeTimeouts Timeouts() const {
        if (auto* c = dynamic_cast<CM_Common*>(connection_)) {
            return {c->SendTimeout(), c->ReceiveTimeout()};
        }
        return {std::chrono::milliseconds(500), std::chrono::milliseconds(5000)};
    }

  private:
    IConnectionManager* connection_;
    uint8_t fc_;
};

inline uint32_t ReadLE32(const std::vector<uint8_t>& b) {
    return static_cast<uint32_t>(b.at(0)) | static_cast<uint32_t>(b.at(1)) << 8 |
           static_cast<uint32_t>(b.at(2)) << 16 | static_cast<uint32_t>(b.at(3)) << 24;
}

}  // namespace Nyx
