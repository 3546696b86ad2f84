// An operation's events, raised on a thread of the operation rather than on the connection's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace Nyx {

class IEventTrigger;

/// Raises one operation's events on a thread of its own, in the order they were posted.
///
/// An operation learns what happens from the connection's message events, whose handlers run
/// on the connection's threads (the parser for replies and interrupts). Its own handlers must
/// not run there: a handler that calls the kit, a blocking exchange or a restart of the same
/// operation included, would hold up or wait for the very thread that reads the replies. The
/// operation posts its events here instead; posting never waits.
///
/// The operation's owner may be destroyed from one of its own handlers, on this thread: `Stop`
/// then returns at once, and the thread ends as soon as that handler returns, touching nothing
/// of the relay or of the owner. So an action posted here raises its event and does nothing
/// after the raise (`IEventTrigger` itself stays safe when its owner goes during a raise).
class EventRelay {
    struct State;

  public:
    /// Starts the thread.
    EventRelay();
    /// Stops (see `Stop`).
    ~EventRelay();
    EventRelay(const EventRelay&) = delete;
    EventRelay& operator=(const EventRelay&) = delete;

    /// What may go when the handlers fall behind: progress and tone entries, which a later one
    /// supersedes, may; a start, an end or an error never does, since nothing else would tell
    /// it.
    enum class Backlog { Keep, MayDrop };

    /// Queues an action to run on the relay's thread after the ones queued before it. Ignored
    /// once stopped. A queue that the handlers cannot keep up with is bounded for the actions
    /// that may drop: beyond `kMaxPending` waiting actions (those a `Hold` keeps back included)
    /// such a one is dropped (with one warning per run of drops), while one to keep is queued
    /// all the same.
    void Post(std::function<void()> action, Backlog backlog = Backlog::Keep);
    /// Posts a raise of the event on the trigger, in the int form and in the int-and-bytes form.
    void Raise(IEventTrigger& trigger, void* sender, int event, int param,
               Backlog backlog = Backlog::Keep);
    void Raise(IEventTrigger& trigger, void* sender, int event, int param,
               std::vector<uint8_t> bytes);
    /// As `Post` and `Raise`, for an operation's end: one that a `Hold` keeps back.
    void PostEnd(std::function<void()> action);
    void RaiseEnd(IEventTrigger& trigger, void* sender, int event, int param);

    /// Keeps the ends posted while it lives, and everything posted after one of them, from
    /// running until it goes; what was posted before, and whatever comes while no end waits,
    /// runs as usual. An operation that raises an event on its caller's thread holds its relay
    /// for that raise, so that an end found meanwhile reaches each handler only after that raise
    /// has returned: whichever of the two comes last queues the end, and no thread waits for the
    /// other. Holds nest (the relay is released when the last goes); a hold outlives a relay
    /// destroyed from the raise it spans, whose kept actions are then dropped.
    class Hold {
      public:
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

      private:
        friend class EventRelay;
        explicit Hold(std::shared_ptr<State> state);
        std::shared_ptr<State> state_;
    };
    Hold HoldEnds();

    /// Drops the actions not yet run and ends the thread. From another thread it waits for the
    /// action that is running; from an action (a handler destroying its operation) it cannot,
    /// and returns at once. Either way no further action runs once it has returned. The owner
    /// calls it in its destructor before the trigger and what the actions use go. A handler of
    /// the same trigger raised on another thread (the caller's, inside `Play`) may call it too:
    /// the running action does not wait for that raise, since raises on two threads run side by
    /// side.
    void Stop();

    static constexpr std::size_t kMaxPending = 65536;

  private:
    void Enqueue(std::function<void()> action, Backlog backlog, bool end);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace Nyx
