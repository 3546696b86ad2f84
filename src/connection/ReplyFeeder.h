// The reply parser's passes over a connection's messages, apart from its thread and locks so
// that they can be driven directly (the parser thread runs them under the message-list lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "nyx/messages/Message.h"
#include "nyx/messages/TriggerEvents.h"

namespace Nyx {

class IEventTrigger;

/// Events found during a pass, raised by the caller once it holds no lock.
struct DeferredEvents {
    std::vector<triggerEvents<int, int>> ints;
    std::vector<triggerEvents<int, std::vector<unsigned char>>> bytes;
    /// For each of `bytes`, how many of `ints` were found before it.
    std::vector<std::size_t> bytesAfter;

    /// Adds an event of the bytes form, in its place among the others.
    void AddBytes(int event, int param, std::vector<unsigned char> payload);
};

/// Raises the events in the order they were found, whatever their form (the unit's interrupt
/// reports keep the order it sent them in: a long start report before a short end report), and
/// empties the list. After each event `goesOn` (when given) says whether to raise the next: a
/// handler may have destroyed the trigger's owner, and then this returns false at once,
/// touching nothing of it.
bool RaiseInOrder(IEventTrigger& trigger, void* sender, DeferredEvents& events,
                  const std::function<bool()>& goesOn = nullptr);

/// SENT, RX_PARTIAL and INTERRUPT: the message still waits for (the rest of) its reply.
bool IsWaitingStatus(Message::Status s);
/// A final status after which the message may be dropped once its free time-out has passed.
bool IsFreeableStatus(Message::Status s);
/// How long a finished message has been finished at `now`: from its reply's arrival, or from
/// its send time when it got none.
std::chrono::milliseconds SinceFinished(const Message& m,
                                        std::chrono::steady_clock::time_point now);

/// Trace dump of a message: its request frame (not for interrupts) and its reply.
void DumpMessageTrace(const std::shared_ptr<Message>& message);

class StrayBytes;

/// What feeding a waiting message came to.
enum class Fed {
    Waiting,       ///< it still waits: the bytes ran out first
    Finished,      ///< it reached a final status
    Unsettled,     ///< its reply is complete but not settled here; it is left in the message
    UnsettledOwn,  ///< the same, from bytes received for this message alone (not the stream)
};

/// Whether a complete reply can answer this request: the same function-code nibble and, unless
/// the request reads a value there, the same ADDR.
bool ReplyMatches(Message& request, const DeviceReport& reply);

/// Feeds one waiting message from its own bytes, then (unless it is an interrupt) from `bytes`,
/// until its reply completes or the bytes run out. Bytes that cannot start a reply are dropped
/// up to the next possible start byte at once and reported through `stray`. A complete reply
/// that can answer the message is settled here when `settle` is set; any other complete reply
/// of an ordinary message is left for its list to place.
Fed FeedMessage(const std::shared_ptr<Message>& m, std::deque<uint8_t>& bytes,
                DeferredEvents& events, StrayBytes& stray, bool settle = true);
/// Feeds `reply`, a reply no listed message is parsing, from `bytes` until it completes or the
/// bytes run out, dropping what cannot start a reply as `FeedMessage` does. True when complete.
bool FeedUnclaimedReply(DeviceReport& reply, std::deque<uint8_t>& bytes, DeferredEvents& events,
                        StrayBytes& stray);
/// Gives a message whose complete reply is its own its final status, event, log line and dump.
void FinishReply(const std::shared_ptr<Message>& m, DeferredEvents& events);
/// A sent message past its receive time-out fails: status, event, log line and dump.
void TimeOut(const std::shared_ptr<Message>& message, DeferredEvents& events);
/// The late reply of a request that already timed out is dropped: a log line and a dump. The
/// request keeps its status and events; the reply is not kept.
void DropLateReply(const std::shared_ptr<Message>& request, const DeviceReport& reply);

/// The bytes of a complete reply with a good CRC, as they came over the link.
std::vector<uint8_t> FrameBytes(const DeviceReport& reply);

/// Fails sent messages older than the receive time-out and drops finished ones whose free
/// time-out has passed. Returns true when a message timed out.
bool ExpireMessages(std::list<std::shared_ptr<Message>>& messages,
                    std::chrono::milliseconds receiveTimeout, std::chrono::milliseconds freeTimeout,
                    DeferredEvents& events);

/// Drops and reports what the parser cannot hand to a message. While a request is being written
/// its reply may come before it is listed, so the first `kHeldBytes` of the bytes no waiting
/// message took wait for it; all other such bytes are stray. Whatever is dropped, a flood
/// included, costs neither memory nor a record per byte: at most `kReportsPerWindow` bytes in
/// each `kWindow` get `MessageEvent::UnexpectedByte` (and, while a message waits, the warning
/// line of their run); the rest are counted in one line at most once a second.
class StrayBytes {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kHeldBytes = 4096;
    static constexpr std::size_t kReportsPerWindow = 16;
    static constexpr std::chrono::milliseconds kWindow{100};

    /// Settles the bytes that no waiting message took in a pass.
    void Settle(std::deque<uint8_t>& bytes, bool replyMayFollow, DeferredEvents& events,
                Clock::time_point now = Clock::now());
    /// `first` and the `more` bytes from `rest` on were dropped while `waiting` waited for the
    /// start of its reply.
    void DroppedWhileWaiting(const std::shared_ptr<Message>& waiting, uint8_t first,
                             std::deque<uint8_t>::const_iterator rest, std::size_t more,
                             DeferredEvents& events, Clock::time_point now = Clock::now());
    /// `first` and the `more` bytes from `rest` on were dropped while no message waited.
    void DroppedUnclaimed(uint8_t first, std::deque<uint8_t>::const_iterator rest, std::size_t more,
                          DeferredEvents& events, Clock::time_point now = Clock::now());
    /// A complete reply that answers no request was dropped; `waiting` had parsed it (null when
    /// no message waited).
    void DroppedReply(const std::shared_ptr<Message>& waiting, const DeviceReport& reply,
                      DeferredEvents& events, Clock::time_point now = Clock::now());
    /// Writes the count of dropped bytes not reported one by one, at most once a second.
    void Summarise(Clock::time_point now = Clock::now());

  private:
    /// Reports left in the current window.
    std::size_t Allowance(Clock::time_point now);
    /// Reports what it can of `count` dropped bytes (`at(i)` the i-th) one by one, and counts
    /// them all for the summary.
    template <class At>
    void Report(At at, std::size_t count, DeferredEvents& events, Clock::time_point now);

    Clock::time_point windowStart_{};
    std::size_t reported_ = 0;  // in the current window
    std::size_t unreported_ = 0;
    Clock::time_point lastSummary_{};
    bool summarised_ = false;
};

/// Cuts interrupt reports out of the interrupt path's byte stream: one frame per report, a
/// partial one kept for the next bytes, noise dropped (and counted).
class InterruptFramer {
  public:
    std::vector<std::vector<uint8_t>> Push(const std::vector<uint8_t>& bytes, std::size_t& dropped);
    void Clear() { buffer_.clear(); }

  private:
    std::deque<uint8_t> buffer_;
};

}  // namespace Nyx
