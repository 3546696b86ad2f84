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
    /// Where an exchange stands. Set by the connection's sender and parser threads; a caller
    /// waiting for a reply stops on any final status.
    enum Status {
        /// Queued, not written yet.
        UNSENT = 0,
        /// Frame written, reply awaited.
        SENT = 1,
        /// The write failed.
        SEND_ERROR = 2,
        /// The write did not finish within the send time-out.
        TIMEOUT_ON_SEND = 3,
        /// The first reply byte has been taken.
        RX_PARTIAL = 4,
        /// Reply complete, acknowledged, without the error flag, CRC good.
        RX_OK = 5,
        /// Final; the kit itself never sets it.
        CANCELLED = 6,
        /// No complete reply within the receive time-out.
        TIMEOUT_ON_RXCV = 7,
        /// Reply complete but refused, flagged as an error or unacknowledged.
        RX_ERROR_VALID = 8,
        /// Reply complete with a bad CRC (and none of those flags), or bytes that do not fit it.
        RX_ERROR_INVALID = 9,
        /// Carries an interrupt report from the unit, not a reply.
        INTERRUPT = 10,
        /// The interrupt report has been parsed and raised as an event.
        PROCESSED_INTERRUPT = 11,
    };

    /// Frames the request afresh from its header and payload, whatever frame it had cached.
    /// Takes the next id (safe from any thread); status `UNSENT`, both times at the clock's zero.
    explicit Message(const HostReport& request);
    ~Message();
    /// Not copyable: a message is shared through `std::shared_ptr`.
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    /// The process-wide id, from 1.
    int GetId() const;
    /// Sets the status; the connection's sender and parser threads do this.
    void SetStatus(Status status);
    /// The current status.
    Status GetStatus() const;
    /// The current status's name, as `StatusText`.
    std::string GetStatusText() const;

    /// Records now (steady clock) as the send time; the senders call it once the frame is written.
    void MarkSendTime();
    /// Records now as the receive time; the parser calls it when the reply is complete.
    void MarkReceiveTime();
    /// Now minus the send time. These durations are whole milliseconds, truncated toward zero.
    std::chrono::milliseconds TimeSinceSent() const;
    /// Receive time minus send time.
    std::chrono::milliseconds RoundTripTime() const;
    /// Receive time minus the given time point.
    std::chrono::milliseconds ReceivedAfter(std::chrono::steady_clock::time_point t) const;

    /// The request's frame; the senders write exactly these bytes. Empty when the request's
    /// payload was longer than `HostReport::MaxPayload`.
    const std::vector<uint8_t>& GetFrameBytes();
    /// The request's ADDR, and whether its reply must repeat it (`HostReport::ReplyEchoesAddress`).
    uint16_t RequestAddress() const;
    bool ReplyEchoesAddress() const;

    /// Feeds one received byte to the reply's parser.
    void ParseByte(uint8_t byte);
    /// Bytes received for this message alone (a block read or an interrupt report).
    void AppendBytes(const std::vector<uint8_t>& bytes);
    /// Whether bytes given to `AppendBytes` are still waiting to be parsed.
    bool HasPendingBytes() const;
    /// Feeds every pending byte to the reply; returns the last byte fed, 0x20 when none was.
    uint8_t ParsePendingBytes();
    /// Resets the reply's parser (`DeviceReport::ResetParser`).
    void ResetResponse();
    /// The reply, for the reply tests and its payload.
    DeviceReport& Response();

    /// The text of a status: its name ("UNSENT", "RX_OK", ...); empty for a value out of range.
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
