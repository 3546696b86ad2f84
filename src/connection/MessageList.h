// The messages a connection has in flight, indexed so that what the parser and callers look up
// costs the same with ten messages listed or ten thousand.
#pragma once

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
/// The unit answers in request order. In step, a reply goes to the earliest waiting request it
/// can belong to, and those before it fail. A time-out (found by the parser's pass or by the
/// check before every write), a write that timed out, a reply whose CRC failed or a reply nobody
/// can take puts the list out of step: every request in flight fails, every reply is dropped,
/// and only markers (reads of registers that never change) are written, one per receive
/// time-out, while callers' requests wait unwritten. What may still answer with a marker's form
/// is kept in write order; the list is back in step only when a reply can only be the last
/// marker's: an earlier marker's reply, late, is dropped, so that once in step no marker is in
/// flight. A request is listed before it is written, so no reply comes before its request.
class MessageList {
  public:
    using List = std::list<std::shared_ptr<Message>>;
    using Clock = std::chrono::steady_clock;

    /// The reads a marker may be, two on each board, as identification reads them.
    struct MarkerForm {
        uint8_t fc;
        uint16_t addr;
        uint16_t len;
    };
    static constexpr std::size_t kMarkerForms = 4;
    static const MarkerForm kMarkerForm[kMarkerForms];

    /// Lists a message, in the order messages are written: send times never decrease along the
    /// list, so the receive time-outs are found from the oldest message on.
    void Append(std::shared_ptr<Message> message);
    /// Takes back the last listed messages of a joined write that never left: they are written
    /// again, each on its own.
    void Unlist(const std::shared_ptr<Message>& message);
    /// The check before every write: a request past `receive` puts the list out of step (its
    /// events go to `events`). True when a request may be listed and written now.
    bool MayWrite(std::chrono::milliseconds receive, DeferredEvents& events);
    /// A request whose write timed out may have left whole or in part (a driver may finish it
    /// after the time-out), and the unit may answer it: the list goes out of step as at a
    /// receive time-out, and what its reply may look like stays owed. Its status is the
    /// caller's to set.
    void WriteTimedOut(Message& request, DeferredEvents& events);
    /// Read without the lock: a writer in step pays no more than this look.
    bool InStep() const { return !outOfStep_.load(std::memory_order_relaxed); }
    /// Out of step, with `next` waiting unwritten: the marker to write now, listed as sent, or
    /// null while the one in flight has time left (one past it is given up first).
    std::shared_ptr<Message> MarkerToSend(Message& next, std::chrono::milliseconds receive);
    /// When the marker in flight may be given up; none in flight: the distant future.
    Clock::time_point MarkerDue(std::chrono::milliseconds receive) const;
    /// Whether the oldest waiting request is past `receive`, not yet timed out.
    bool OldestPast(std::chrono::milliseconds receive) const;
    /// When the oldest waiting request (a marker included) will be past `receive`, so that the
    /// pass that times it out runs then; none waiting: the distant future.
    Clock::time_point NextTimeOut(std::chrono::milliseconds receive) const;
    /// Counts the returns to step, so that a writer that waits for one can tell it came.
    uint64_t Settles() const { return settles_; }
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
    /// messages here. The next passes then visit every waiting message once.
    List& All() {
        ownBytes_ = true;
        touched_ = true;
        return all_;
    }

    /// Feeds received bytes to the waiting messages, oldest first, and settles every reply that
    /// completes. Interrupt messages are fed only from their own bytes. What cannot be a reply
    /// is dropped and reported through `stray`. True when a message reached a final status.
    bool Feed(std::deque<uint8_t>& bytes, DeferredEvents& events, StrayBytes& stray);
    /// Fails messages past the receive time-out and drops finished ones past the free time-out.
    /// True when a message ended.
    bool Expire(std::chrono::milliseconds receiveTimeout, std::chrono::milliseconds freeTimeout,
                DeferredEvents& events);

  private:
    struct Finished {
        Clock::time_point since;  // when its free time-out began to run
        int id;
        bool operator>(const Finished& o) const { return since > o.since; }
    };
    void Retire(const Message& message);
    /// The oldest waiting request (a marker included), or null.
    const Message* OldestWaiting() const;
    void CompactFinished();

    /// Places a complete reply that the waiting message at `at` parsed but did not take.
    /// True when a request took it.
    bool PlaceReply(List::iterator& at, DeferredEvents& events, StrayBytes& stray,
                    Clock::time_point now);
    /// Places the replies that arrive while no listed request waits for one.
    void FeedUnclaimed(std::deque<uint8_t>& bytes, DeferredEvents& events, StrayBytes& stray,
                       Clock::time_point now);
    /// Places a complete reply no waiting request parsed; true when it was taken for the
    /// marker's (the list is in step again).
    void PlaceUnclaimed(const DeviceReport& reply, DeferredEvents& events, StrayBytes& stray,
                        Clock::time_point now);
    /// Times out the oldest waiting request when it is past `receive`; true when one was.
    bool TimeOutOldest(std::chrono::milliseconds receive, DeferredEvents& events,
                       Clock::time_point now);
    void KeepPartialReply(Message& message);
    void Answered(const DeviceReport& reply);
    /// Out of step: every request in flight fails, its forms stay reserved.
    void Unsettle(DeferredEvents& events);
    /// The last marker's reply came: what follows answers what is written from now on.
    void Settle(const DeviceReport& reply);
    void AbandonMarker();
    void DropLate(const DeviceReport& reply, const char* what);
    /// The marker form a reply of this function and ADDR has, or -1.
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

    // The last reply taken (a marker's too): a unit that sends a reply twice repeats its bytes.
    std::optional<DeviceReport> last_;
    bool lastRepeated_ = false;  // a repeat of it was dropped already: the next is no repeat
    // A reply arriving while no listed request waits, parsed as far as the bytes go.
    DeviceReport unclaimed_;
    bool unclaimedStarted_ = false;

    std::atomic<bool> outOfStep_{false};
    uint64_t settles_ = 0;
    // The marker in flight (listed before it is written).
    std::shared_ptr<Message> marker_;
    // What may still answer with a marker's form, in the order it was written: requests that
    // failed with the list going out of step (those that can draw such a reply) and markers
    // not known answered. Never freed by time; a reply of a form frees the entries up to the
    // first one that can have sent it. Out of step, a reply settles only when that one is the
    // last marker written: every reply owed before it has come, and none is owed after it.
    struct Owed {
        unsigned forms;  // bits by form
        bool marker;
    };
    std::deque<Owed> owed_;
    /// The forms the owed entries can send.
    unsigned OwedForms() const;
    /// Whether a marker's reply is still owed.
    bool OwesMarker() const;
    /// Frees the owed entries up to the first that can send `form`; that one, or none.
    std::optional<Owed> TakeOwed(std::size_t form);
    std::size_t dropped_ = 0;  // replies dropped since the list went out of step
};

}  // namespace Nyx
