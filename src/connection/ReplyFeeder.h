// The reply parser's passes over a connection's messages, apart from its thread and locks so
// that they can be driven directly (the parser thread runs them under the message-list lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "nyx/messages/Message.h"
#include "nyx/messages/TriggerEvents.h"

namespace Nyx {

/// Events found during a pass, raised by the caller once it holds no lock.
struct DeferredEvents {
    std::vector<triggerEvents<int, int>> ints;
    std::vector<triggerEvents<int, std::vector<unsigned char>>> bytes;
};

/// SENT, RX_PARTIAL and INTERRUPT: the message still waits for (the rest of) its reply.
bool IsWaitingStatus(Message::Status s);
/// A final status after which the message may be dropped once its free time-out has passed.
bool IsFreeableStatus(Message::Status s);
/// How long a finished message has been finished at `now`: from its reply's arrival, or from
/// its send time when it got none.
std::chrono::milliseconds SinceFinished(const Message& m, std::chrono::steady_clock::time_point now);

/// Trace dump of a message: its request frame (not for interrupts) and its reply.
void DumpMessageTrace(const std::shared_ptr<Message>& message);

/// Feeds one waiting message from its own bytes, then (unless it is an interrupt) from `bytes`,
/// until its reply completes or the bytes run out. True when it reached a final status.
bool FeedMessage(const std::shared_ptr<Message>& m, std::deque<uint8_t>& bytes,
                 DeferredEvents& events);
/// A sent message past its receive time-out fails: status, event, log line and dump.
void TimeOut(const std::shared_ptr<Message>& message, DeferredEvents& events);

/// Feeds received bytes to the waiting messages, oldest first, and settles every reply that
/// completes. Interrupt messages are fed only from their own bytes. Bytes no message takes stay
/// in `bytes`. Returns true when a message reached a final status.
bool FeedReplies(std::deque<uint8_t>& bytes, std::list<std::shared_ptr<Message>>& messages,
                 DeferredEvents& events);

/// Fails sent messages older than the receive time-out and drops finished ones whose free
/// time-out has passed. Returns true when a message timed out.
bool ExpireMessages(std::list<std::shared_ptr<Message>>& messages,
                    std::chrono::milliseconds receiveTimeout, std::chrono::milliseconds freeTimeout,
                    DeferredEvents& events);

/// Settles the bytes that no waiting message took in a pass. While a request is being written
/// its reply may come before the request is listed, so the first `kHeldBytes` wait for it; all
/// other bytes are stray: dropped and reported by `MessageEvent::UnexpectedByte` (at most
/// `kEventsPerTurn` per turn) and one log line (at most one a second, with the count), so that
/// a unit that streams while no one asks costs neither memory nor a record per byte.
class StrayBytes {
  public:
    static constexpr std::size_t kHeldBytes = 4096;
    static constexpr std::size_t kEventsPerTurn = 16;

    void Settle(std::deque<uint8_t>& bytes, bool replyMayFollow, DeferredEvents& events,
                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  private:
    std::size_t unlogged_ = 0;
    std::chrono::steady_clock::time_point lastLog_{};
    bool logged_ = false;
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
