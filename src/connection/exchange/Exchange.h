// Exchanging one request with a unit and trusting its reply only when it is good.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"

namespace Nyx {

/// Whether the unit carried out the request: its reply is good (`IsGoodReply`: complete, CRC
/// right, acknowledged, neither refused nor error-flagged). False without a connection.
bool Exchanged(IConnectionManager* connection, const HostReport& request);

/// How a unit answered a request: with a good reply, with a complete reply that is not good
/// (refused, error-flagged, corrupted), or not at all (no connection, a lost link, a time-out).
enum class ReplyKind { Good, NotGood, None };
ReplyKind ExchangeReply(IConnectionManager* connection, const HostReport& request);

/// The payload of a good reply that carries exactly `length` bytes. Nothing for a refused,
/// flagged, corrupted or missing reply, or one of another length: a short or padded answer is
/// never read as a value.
std::optional<std::vector<uint8_t>> FetchPayload(IConnectionManager* connection,
                                                 const HostReport& request, std::size_t length);

/// The whole payload of a good reply that carries at least `minLength` bytes, for a reply
/// whose later bytes the caller does not use. Nothing for a refused, flagged, corrupted,
/// missing or shorter reply.
std::optional<std::vector<uint8_t>> FetchPayloadAtLeast(IConnectionManager* connection,
                                                        const HostReport& request,
                                                        std::size_t minLength);

/// The 16-bit value (low byte first) of a good reply: its first 2 bytes. Nothing for a reply
/// shorter than that; later bytes are not the value's.
std::optional<uint16_t> FetchWord(IConnectionManager* connection, const HostReport& request);

/// `FetchPayloadAtLeast` that also tells how the unit answered: a reply that came back complete
/// but not good, or shorter than asked for, still shows that the unit is there.
struct FetchedReply {
    ReplyKind kind = ReplyKind::None;
    std::optional<std::vector<uint8_t>> payload;  ///< as `FetchPayloadAtLeast` gives it
    /// Without a payload, what is wrong with the reply, as `ReplyFault` says it.
    const char* fault = nullptr;
};
FetchedReply FetchReply(IConnectionManager* connection, const HostReport& request,
                        std::size_t minLength);

/// The same tests for a message sent earlier, whose reply was reported (by a
/// `ResponseReceiver`) and is collected by its id.
std::optional<std::vector<uint8_t>> TakePayload(IConnectionManager* connection, int messageId,
                                                std::size_t length);
std::optional<std::vector<uint8_t>> TakePayloadAtLeast(IConnectionManager* connection,
                                                       int messageId, std::size_t minLength);
std::optional<uint16_t> TakeWord(IConnectionManager* connection, int messageId);

/// What is wrong with a message's reply, for the one log line of a value not given: "was
/// refused", "carried the error flag", "came back corrupted", "was not acknowledged",
/// "carried fewer bytes than asked for" or "did not come".
const char* ReplyFault(IConnectionManager* connection, int messageId);
/// The same for a reply in hand (one that is not `Done` "did not come").
const char* ReplyFault(const DeviceReport& reply);

/// The 16-bit value of a reply that came back whole (complete, CRC right) with 2 bytes or more,
/// whether or not the unit refused or flagged it: for the readers that count such a reply as an
/// answer and report what it carries.
std::optional<uint16_t> TakeAnsweredWord(IConnectionManager* connection, int messageId);

/// A request queued and its reply waited for as `FetchWordUnlessStopped` waits (see there), for
/// a caller that must tell a connection that could not even queue it (closed, or closing) from
/// a unit that did not answer. `reply` is not `Done` when no reply came.
struct QueuedReply {
    bool queued = false;
    DeviceReport reply;
};
QueuedReply ExchangeUnlessStopped(IConnectionManager* connection, const HostReport& request,
                                  const std::function<bool(std::chrono::milliseconds)>& pause);

/// The 16-bit value of a good reply of 2 bytes or more, waited for so that the caller can give
/// up: `pause(d)` waits up to `d` and returns false once the caller is being stopped, which ends
/// the wait at once. A blocking exchange ends only when the connection's parser settles its
/// message, so an owner stopped from a handler on that very thread would wait for itself; this
/// wait never depends on the parser to end. Nothing when stopped, unanswered within
/// `MessageBound`, or not good.
std::optional<uint16_t> FetchWordUnlessStopped(
    IConnectionManager* connection, const HostReport& request,
    const std::function<bool(std::chrono::milliseconds)>& pause);

/// The unit's name (function code 19, the leading letters and digits of its first 16 bytes), as
/// discovery asks an open link for it. Nothing when no reply came back complete: nothing answers
/// there. With `goodReplyOnly`, an empty name when the reply was not good: something answers,
/// but what it said is not to be trusted, and identification decides whether a unit is there.
/// Without it, any complete reply names the unit (the USB link's own rule).
std::optional<std::string> RequestUnitName(IConnectionManager& connection, bool goodReplyOnly);

/// How long a connection can take to end a message on its own: the send time-out to write it
/// and the receive time-out for its reply. A wait for a batch of `count` messages, queued back
/// to back, is bounded by the receive time-out plus `count` send time-outs.
std::chrono::milliseconds MessageBound(const IConnectionManager& connection, std::size_t count = 1);

}  // namespace Nyx
