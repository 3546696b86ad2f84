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

/// Trace dump of a message: its request frame (not for interrupts) and its reply.
void DumpMessageTrace(const std::shared_ptr<Message>& message);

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
