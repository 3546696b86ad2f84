// The messages a connection has in flight, indexed so that what the parser and callers look up
// costs the same with ten messages listed or ten thousand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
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

    /// Feeds received bytes to the waiting messages, oldest first, and settles every reply that
    /// completes. Interrupt messages are fed only from their own bytes. Bytes no message takes
    /// stay in `bytes`; what cannot be a reply is dropped and reported through `stray`.
    /// `replyMayFollow`: a request is being written and not yet listed. True when a message
    /// reached a final status.
    ///
    /// The unit answers in order, so a complete reply that is not the oldest waiting request's
    /// but matches a later one is that one's, and the requests before it will never be
    /// answered: they end at once as timed out. A reply that matches no waiting request, or
    /// that repeats the last request answered before them, is stray and dropped; one that may
    /// answer the request being written waits for it to be listed.
    bool Feed(std::deque<uint8_t>& bytes, DeferredEvents& events, StrayBytes& stray,
              bool replyMayFollow);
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
    enum class Placed {
        Dropped,  ///< the message at `at` goes on with the bytes after it
        Taken,    ///< a later request took it; the pass goes on at `at`
        Held,     ///< back in front of the bytes; the pass ends
    };
    /// The waiting message at `at` holds a complete reply that is not its own: it is handed to
    /// the later request it answers, held back for the request being written, or dropped.
    /// `heldBefore`: it was held in the last pass, when this many requests were listed.
    Placed PlaceForeignReply(List::iterator& at, std::deque<uint8_t>& bytes, DeferredEvents& events,
                             StrayBytes& stray, bool replyMayFollow,
                             std::optional<std::size_t> heldBefore);
    /// Whether the message is a request of ours that reached the unit.
    static bool ReachedUnit(const Message& message);
    /// The last request before `message` that reached the unit, null when none is known.
    std::shared_ptr<Message> RequestBefore(const Message& message) const;

    struct Entry {
        List::iterator at;
        std::size_t seq;  // its place in listing order, kept after earlier ones leave
    };
    struct Unlisted {
        std::shared_ptr<Message> message;
        std::size_t seq;
    };

    List all_;
    std::unordered_map<int, Entry> byId_;
    std::size_t appended_ = 0;
    // The latest-listed request that reached the unit and was unlisted early: a blocking
    // exchange leaves as soon as its caller has the reply, yet a repeat of that reply must still
    // be known for what it is.
    std::optional<Unlisted> lastUnlisted_;
    List waiting_;
    // A min-heap by `since` (std::push_heap with std::greater), kept as a plain vector so that
    // the entries of messages unlisted early can be dropped before their time comes.
    std::vector<Finished> finished_;
    std::size_t unlisted_ = 0;  // entries in finished_ whose message Remove has unlisted
    bool ownBytes_ = false;     // a waiting message may hold bytes of its own
    bool touched_ = false;      // a waiting message may have finished outside the passes
    std::size_t requests_ = 0;  // requests listed so far
    // Set while a reply is held back for the request being written: how many requests were
    // listed then. Once one more is, that request is listed and the reply is placed for good.
    std::optional<std::size_t> heldAt_;
};

}  // namespace Nyx
