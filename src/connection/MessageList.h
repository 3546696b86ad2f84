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
///
/// The unit answers in request order, so each reply belongs to the earliest request still owed
/// an answer that it can belong to (same function code and, where the reply echoes it, ADDR).
/// Owed are the waiting requests and, for a while, those that timed out: a late reply is then
/// known for what it is and dropped, the request staying timed out. A reply that answers a
/// later request shows that the owed ones before it will never be answered: the waiting ones
/// among them end as timed out at once, and none of them is owed any more. Where a like
/// request waits right behind, the reply dropped as late may have been its own: see `kept_`.
/// A copy of the reply just placed (the same bytes) is dropped as a repeat: see `Choose`.
class MessageList {
  public:
    using List = std::list<std::shared_ptr<Message>>;

    /// How long a request that timed out stays owed its late reply: as long as finished
    /// messages are kept (the free time-out), and at least one more receive time-out.
    static std::chrono::milliseconds OwedFor(std::chrono::milliseconds receiveTimeout,
                                             std::chrono::milliseconds freeTimeout);
    /// The most timed-out requests tracked at once; beyond it the oldest is only counted, and
    /// the next reply is taken for its late one. Bounds what one reply's placement looks through
    /// and what the owed requests hold.
    static constexpr std::size_t kOwedBound = 1024;

    /// Lists a message whose send time has just been marked, so that send times never decrease
    /// along the list: the receive time-outs are found from the oldest message on.
    void Append(std::shared_ptr<Message> message);
    /// The listed message with this id, null when none has it.
    std::shared_ptr<Message> Find(int id) const;
    /// Unlists a finished message whose reply has been handed over, so that it does not wait
    /// out its free time-out. Nothing happens for an id that is not listed. A request unlisted
    /// after it timed out is still owed its late reply.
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
    /// A reply that matches no owed request, or that repeats the reply just placed, is stray
    /// and dropped; one that may answer the request being written waits for it to be listed.
    /// While no request waits, the late replies of owed ones are still recognised.
    bool Feed(std::deque<uint8_t>& bytes, DeferredEvents& events, StrayBytes& stray,
              bool replyMayFollow);
    /// Fails messages past the receive time-out and drops finished ones past the free time-out,
    /// as `ExpireMessages` does over the whole list; a request for which a reply was kept takes
    /// it then instead. True when a message ended.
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

    /// A request that timed out and may still get its late reply.
    struct Owed {
        std::shared_ptr<Message> message;
        Clock::time_point until;
    };
    /// Where a complete reply belongs.
    struct Choice {
        enum Kind { Late, Take, Repeat, None } kind = None;
        std::deque<Owed>::iterator owed;
        List::iterator taker;
    };
    Choice Choose(const DeviceReport& reply, List::iterator from, Clock::time_point now);
    enum class Placed {
        Dropped,  ///< the message at `at` goes on with the bytes after it
        Taken,    ///< a waiting request took it; the pass goes on at `at`
        Held,     ///< back in front of the bytes; the pass ends
    };
    /// Places the complete reply that the waiting message at `at` parsed but did not settle.
    /// `heldBefore`: it was held in the last pass, when this many requests were listed.
    Placed PlaceReply(List::iterator& at, std::deque<uint8_t>& bytes, DeferredEvents& events,
                      StrayBytes& stray, bool replyMayFollow, std::optional<std::size_t> heldBefore,
                      Clock::time_point now);
    /// Places the replies that arrive while no listed request waits for one.
    void FeedUnclaimed(std::deque<uint8_t>& bytes, DeferredEvents& events, StrayBytes& stray,
                       Clock::time_point now);
    /// Drops a reply as the late one of the owed request at `at`; those before it are no
    /// longer owed.
    void TakeLate(std::deque<Owed>::iterator at, const DeviceReport& reply);
    /// `reply` was placed, taken by a request or dropped as the `late` reply of an owed one: the
    /// requests before that one have had their turn.
    void Answered(const DeviceReport& reply, bool late);
    /// The last placed reply was a late one whose copy has not come yet.
    bool CopyMayFollow() const { return last_ && lastLate_ && !lastRepeated_; }
    /// A good reply was dropped as a late one by the earliest waiting request, `parser`, which
    /// could have drawn it: it becomes that request's should none of its own come.
    void KeepForLater(const DeviceReport& reply, const std::shared_ptr<Message>& parser);
    /// The waiting `request` takes the reply kept for it: status, event, log line and dump.
    void TakeKept(const std::shared_ptr<Message>& request, DeferredEvents& events);
    /// A request that just timed out becomes owed.
    void Owe(const std::shared_ptr<Message>& message, Clock::time_point until);
    /// A request that timed out while its reply was coming in hands the part that came to the
    /// next request that waits, or to the parse of replies while none does.
    void KeepPartialReply(Message& message);
    /// Forgets the owed requests whose time has run out.
    void DropLapsed(Clock::time_point now);
    /// No request is owed any more, tracked or counted.
    void ForgetOwed() {
        owed_.clear();
        untracked_ = 0;
    }
    /// Requests owed beyond the bound, whose late replies come before the tracked ones'.
    bool OwesUntracked(Clock::time_point now) const {
        return untracked_ > 0 && untrackedUntil_ > now;
    }

    List all_;
    std::unordered_map<int, List::iterator> byId_;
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

    // Timed-out requests still owed a reply, oldest first. Kept apart from the list, so that a
    // blocking exchange unlisted as soon as it timed out is still known.
    std::deque<Owed> owed_;
    // Owed requests that fell out of `owed_` at the bound, oldest of all: how many, and until
    // when the latest of them is owed.
    std::size_t untracked_ = 0;
    Clock::time_point untrackedUntil_{};
    // The last placed reply (taken, or dropped as late), kept also after its request is
    // unlisted or its reply handed over: a unit that sends a reply twice repeats those bytes,
    // and the repeat is dropped.
    std::optional<DeviceReport> last_;
    bool lastLate_ = false;      // it was dropped as an owed request's late reply
    Clock::time_point lastAt_;   // when it was placed
    bool lastRepeated_ = false;  // a repeat of it was dropped already: the next is no repeat
    // A good reply dropped as late while the earliest waiting request could have drawn it, kept
    // for that request until the next reply is placed. Nothing tells a late reply of an owed
    // request from the answer of a like request right behind it but what follows: its own reply,
    // which shows the one dropped was late, or a later request's, or its time-out, either of which
    // shows the one dropped was its own (the owed request's was lost).
    struct Kept {
        std::shared_ptr<Message> request;
        DeviceReport reply;
    };
    std::optional<Kept> kept_;
    // A reply arriving while no listed request waits, parsed as far as the bytes go; handed to
    // the next request that waits when it is still incomplete then.
    DeviceReport unclaimed_;
    bool unclaimedStarted_ = false;
};

}  // namespace Nyx
