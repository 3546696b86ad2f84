// One request/reply exchange held by a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"

namespace Nyx {

/// One exchange: the request, the reply being parsed, a process-wide id (from 1, never reused), a
/// status and the send and receive times. Never copied: made with `std::make_shared` and shared.
/// A message holds no lock; the connection that lists it guards it.
///
/// A finished message may stay listed for its connection's free time-out, so it keeps only what
/// it still needs: of the request, its frame (built once, at construction), ADDR and whether the
/// reply echoes it; and nothing is allocated for a buffer that holds nothing.
class NYX_API Message {
  public:
    enum Status {
        UNSENT = 0,
        SENT = 1,
        SEND_ERROR = 2,
        TIMEOUT_ON_SEND = 3,
        RX_PARTIAL = 4,
        RX_OK = 5,
        CANCELLED = 6,
        TIMEOUT_ON_RXCV = 7,
        RX_ERROR_VALID = 8,
        RX_ERROR_INVALID = 9,
        INTERRUPT = 10,
        PROCESSED_INTERRUPT = 11,
    };

    /// Frames the request afresh from its header and payload, whatever frame it had cached.
    explicit Message(const HostReport& request);
    ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    int GetId() const;
    void SetStatus(Status status);
    Status GetStatus() const;
    std::string GetStatusText() const;

    void MarkSendTime();
    void MarkReceiveTime();
    /// Durations are whole milliseconds, truncated toward zero.
    std::chrono::milliseconds TimeSinceSent() const;
    std::chrono::milliseconds RoundTripTime() const;
    std::chrono::milliseconds ReceivedAfter(std::chrono::steady_clock::time_point t) const;

    /// The request's frame; the senders write exactly these bytes. Empty when the request's
    /// payload was longer than `HostReport::MaxPayload`.
    const std::vector<uint8_t>& GetFrameBytes();
    /// The request's ADDR, and whether its reply must repeat it (`HostReport::ReplyEchoesAddress`).
    uint16_t RequestAddress() const;
    bool ReplyEchoesAddress() const;

    void ParseByte(uint8_t byte);
    /// Bytes received for this message alone (a block read or an interrupt report).
    void AppendBytes(const std::vector<uint8_t>& bytes);
    bool HasPendingBytes() const;
    /// Feeds every pending byte to the reply; returns the last byte fed, 0x20 when none was.
    uint8_t ParsePendingBytes();
    void ResetResponse();
    DeviceReport& Response();

    /// The text of a status ("UNSENT", "RX_OK", ...).
    static std::string StatusText(Status status);

  private:
    std::vector<uint8_t> frame_;
    DeviceReport response_;
    int id_;
    Status status_;
    uint16_t requestAddress_;
    bool replyEchoesAddress_;
    std::chrono::steady_clock::time_point sendTime_;
    std::chrono::steady_clock::time_point receiveTime_;
    std::vector<uint8_t> pending_;
};

}  // namespace Nyx
