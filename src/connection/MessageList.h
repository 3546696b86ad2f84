// The messages a connection has in flight, indexed so that what the parser and callers look up
// costs the same with ten messages listed or ten thousand.
#pragma once

#include <array>
#include <atomic>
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
/// The unit answers in request order. In step, each reply goes to the earliest waiting request it
/// can belong to (`ReplyMatches`). A time-out, or a reply whose CRC failed that the earliest
/// waiting request cannot have drawn, leaves open which of the replies still to come are late:
/// every request in flight fails at once, the replies that come are dropped, and a marker (a
/// controller register read whose reply no request in doubt can draw) is written before the
/// next request. Its reply brings the list back in step.
class MessageList {
  public:
    using List = std::list<std::shared_ptr<Message>>;

    /// The register reads a marker may be: function code 17 (controller) or 7 (synthesiser),
    /// ADDR and LEN, all within the magic number and the firmware words that identification
    /// reads on every board. A marker goes to the board the request after it goes to, which is
    /// the more likely to answer.
    struct MarkerForm {
        uint8_t fc;
        uint16_t addr;
        uint16_t len;
    };
    static constexpr std::size_t kMarkerForms = 10;
    static const MarkerForm kMarkerForm[kMarkerForms];

    /// Lists a message whose send time has just been marked, so that send times never decrease
    /// along the list: the receive time-outs are found from the oldest message on. Listing the
    /// marker fails every request still waiting before it: their replies come before the
    /// marker's, and are dropped.
    void Append(std::shared_ptr<Message> message);
    /// Whether a marker may be wanted; read without the lock, so that a writer in step pays no
    /// more than this look.
    bool MayWantMarker() const { return wantsMarker_.load(std::memory_order_relaxed); }
    /// The marker to write before `next`, when the list is out of step and none is in flight:
    /// of a form that neither `next` nor a request in doubt can draw, and that no unanswered
    /// marker still uses. Null when none is wanted or none is free. The caller writes it and
    /// lists it (`Append`), whatever the write came to. It raises no event.
    std::shared_ptr<Message> MarkerToSend(Message* next);
    /// The marker in flight, which raises no event of its own.
    bool IsMarker(const std::shared_ptr<Message>& m) const { return marker_ && m == marker_; }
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
    /// In step, a reply that matches no waiting request, or that repeats the reply just placed,
    /// is stray and dropped; one that may answer the request being written waits for it to be
    /// listed. Out of step, every reply before the marker's is dropped as late.
    bool Feed(std::deque<uint8_t>& bytes, DeferredEvents& events, StrayBytes& stray,
              bool replyMayFollow);
    /// Fails messages past the receive time-out and drops finished ones past the free time-out,
    /// as `ExpireMessages` does over the whole list. A time-out puts the list out of step. True
    /// when a message ended.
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

    /// Where a complete reply belongs.
    struct Choice {
        enum Kind { Take, Repeat, Marker, Late, Doubtful, None } kind = None;
        List::iterator taker;
    };
    Choice Choose(const DeviceReport& reply, List::iterator from);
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
    /// `reply` was taken by a request: the next may repeat it.
    void Answered(const DeviceReport& reply);
    /// A request that timed out while its reply was coming in hands the part that came to the
    /// next request that waits, or to the parse of replies while none does.
    void KeepPartialReply(Message& message);

    /// Out of step: every request still waiting fails (the marker in flight is given up), and
    /// the replies that come are dropped until a marker's reply.
    void Unsettle(DeferredEvents& events, Clock::time_point now);
    /// The marker's reply came: what follows answers the requests listed after it.
    void Settle(DeferredEvents& events, Clock::time_point now);
    /// The marker in flight will not be waited for; its reply may still come.
    void AbandonMarker(Clock::time_point now);
    /// A reply before the marker's is dropped; the first few are logged.
    void DropLate(const DeviceReport& reply, const char* what);
    /// The marker form this reply has, or -1.
    static int FormOf(const DeviceReport& reply);
    /// Whether a reply of marker form `form` may be `request`'s.
    static bool MayDraw(Message& request, std::size_t form);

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

    // The last reply a request took, kept also after its request is unlisted or its reply
    // handed over: a unit that sends a reply twice repeats those bytes, and the repeat is
    // dropped.
    std::optional<DeviceReport> last_;
    bool lastRepeated_ = false;  // a repeat of it was dropped already: the next is no repeat
    // A reply arriving while no listed request waits, parsed as far as the bytes go; handed to
    // the next request that waits when it is still incomplete then.
    DeviceReport unclaimed_;
    bool unclaimedStarted_ = false;

    // Out of step: the replies that come are dropped until the marker's.
    bool unsettled_ = false;
    std::atomic<bool> wantsMarker_{false};
    // The marker being written or in flight, and its form; listed once written.
    std::shared_ptr<Message> marker_;
    std::size_t markerForm_ = 0;
    bool markerListed_ = false;
    // Per form, until when it may not be a marker's: a given-up marker's reply may still come
    // (`given`, and in which order they were given up), or a failed request may draw such a
    // reply (`doubt`). A marker's reply frees what came before it.
    std::array<Clock::time_point, kMarkerForms> given_{};
    std::array<uint64_t, kMarkerForms> givenOrder_{};
    uint64_t givenUp_ = 0;
    std::array<Clock::time_point, kMarkerForms> doubt_{};
    // How long a given-up marker or a failed request may still be answered: the free time-out,
    // and at least the receive time-out.
    std::chrono::milliseconds lapse_{30000};
    std::chrono::milliseconds receive_{0};  // the receive time-out of the last pass
    std::size_t dropped_ = 0;      // replies dropped since the list went out of step
    std::size_t afterMarker_ = 0;  // of them, since the marker in flight was listed
    // Events of requests failed by the listing of a marker, raised by the next pass.
    DeferredEvents flushed_;
};

}  // namespace Nyx
