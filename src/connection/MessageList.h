// The messages a connection has in flight, indexed so that what the parser and callers look up
// costs the same with ten messages listed or ten thousand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "connection/ReplyFeeder.h"
#include "nyx/messages/Message.h"

namespace Nyx {

/// Listed messages in the order they were listed, with three indexes kept beside them: by id,
/// the waiting messages oldest first, and the finished ones by when they may be freed. Holds no
/// lock: the connection's message-list lock guards it.
///
/// A message stays in the waiting index until a pass finds it no longer waiting; a status never
/// goes back to waiting once it has left it.
class MessageList {
  public:
    using List = std::list<std::shared_ptr<Message>>;

    /// Lists a message whose send time has just been marked, so that send times never decrease
    /// along the list: the receive time-outs are found from the oldest message on.
    void Append(std::shared_ptr<Message> message);
    /// The listed message with this id, null when none has it.
    std::shared_ptr<Message> Find(int id) const;
    /// Unlists a finished message whose reply has been handed over, so that it does not wait
    /// out its free time-out. Nothing happens for an id that is not listed.
    void Remove(int id);
    void Clear();
    std::size_t Size() const { return all_.size(); }
    /// Every listed message in listing order, for changes made outside the passes below: the
    /// caller may set statuses and append bytes to messages, but neither lists nor drops
    /// messages here. The next passes then visit every waiting message once, not only those
    /// that stream bytes or time-outs reach.
    List& All() {
        ownBytes_ = true;
        touched_ = true;
        return all_;
    }

    /// Feeds received bytes to the waiting messages, oldest first, as `FeedReplies` does over
    /// the whole list. True when a message reached a final status.
    bool Feed(std::deque<uint8_t>& bytes, DeferredEvents& events);
    /// Fails messages past the receive time-out and drops finished ones past the free time-out,
    /// as `ExpireMessages` does over the whole list. True when a message timed out.
    bool Expire(std::chrono::milliseconds receiveTimeout, std::chrono::milliseconds freeTimeout,
                DeferredEvents& events);

  private:
    using Clock = std::chrono::steady_clock;
    struct Finished {
        Clock::time_point since;  // when its free time-out began to run
        int id;
        bool operator>(const Finished& o) const { return since > o.since; }
    };
    /// A message found no longer waiting joins the ones that wait to be freed.
    void Retire(const Message& message);
    /// Drops the entries of messages that are no longer listed from the heap.
    void CompactFinished();

    List all_;
    std::unordered_map<int, List::iterator> byId_;
    List waiting_;
    // A min-heap by `since` (std::push_heap with std::greater), kept as a plain vector so that
    // the entries of messages unlisted early can be dropped before their time comes.
    std::vector<Finished> finished_;
    std::size_t unlisted_ = 0;  // entries in finished_ whose message Remove has unlisted
    bool ownBytes_ = false;     // a waiting message may hold bytes of its own
    bool touched_ = false;      // a waiting message may have finished outside the passes
};

}  // namespace Nyx
