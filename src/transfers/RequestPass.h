// The bookkeeping a download shares: which of its requests are still open, which one ends a
// pass, and the events their outcomes raise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "connection/exchange/WorkerThread.h"

#include "connection/exchange/ResponseReceiver.h"
#include "nyx/messages/IEventTrigger.h"

namespace Nyx {

class IConnectionManager;

/// Follows the requests of a download's passes to their outcomes and raises the download's
/// finished and error events on a thread of its own, with none of its locks held.
///
/// A request counts as answered when the unit replied (a refused or error-flagged reply as
/// `flagged` says) and as failed when it was not sent, timed out, or its reply was unreadable.
/// Each failed request raises the error event with its message id; the pass's final request raises
/// the finished event when answered. When the final request fails, `finishedOnFinalFailure`
/// says whether the finished event still comes (first, then the error event) or only the error.
/// A request that could not be queued (id -1) counts as failed at once, and when it stops a
/// pass it stands in for that pass's final request.
///
/// With `endOnFailure` a pass ends at its first failed request instead: that request raises
/// the error event, the pass's other outcomes raise nothing, and `Failed` tells the sender to
/// send no more. The finished event then comes only once the final request and every other
/// request of the pass were answered, in whatever order their outcomes arrive.
///
/// Passes may overlap: a new pass never drops the requests of one still being resolved.
///
/// The owner may be destroyed from a handler the event thread runs: its destructor calls `Stop`
/// (no event is raised after it) and `Retire`s its state with `Thread()`.
class RequestPass {
  public:
    struct Events {
        int finished;
        int error;
        bool finishedOnFinalFailure;
        bool endOnFailure = false;
    };

    /// With `endOnFailure`, `onEnd` (when given) is called with a pass's number (the first
    /// `Begin` opens pass 1, each later one the next) on the event thread, with no lock held,
    /// just before the event that ends the pass is raised.
    RequestPass(IConnectionManager* connection, IEventTrigger& trigger, void* sender,
                Events events, FlaggedReply flagged = FlaggedReply::Answered,
                std::function<void(unsigned)> onEnd = nullptr);
    /// Stops the event thread and unsubscribes; outcomes still to come raise nothing.
    ~RequestPass();
    /// No event is raised from now on; the event thread ends after the raise it is in. Waits
    /// for nothing.
    void Stop();
    /// The event thread, for the owner's `Retire`.
    WorkerThread& Thread() { return worker_; }
    RequestPass(const RequestPass&) = delete;
    RequestPass& operator=(const RequestPass&) = delete;

    /// Opens a pass: from now on an outcome that arrives before its id is recorded is kept.
    /// The pass's number, as `onEnd` is given it.
    unsigned Begin();
    /// Records a request just queued. `final` marks the pass's last request. An id below 1 (not
    /// queued) fails at once. With `endOnFailure`, a request of a pass that has already failed
    /// is not followed.
    void Sent(int id, bool final);
    /// With `endOnFailure`: a request of the pass opened last has failed, and the pass is over.
    bool Failed();
    /// Closes the pass opened by Begin.
    void End();
    /// A pass with nothing to send: its finished event follows at once, on the event thread.
    void FinishEmpty();
    /// Waits until none of the recorded requests is open, looking every `poll`, and gives up
    /// when `stop` says so. True when drained.
    bool WaitDrained(std::chrono::milliseconds poll, const std::function<bool()>& stop);

  private:
    struct Outcome {
        int id;
        bool failed;
        bool final;          // a stand-in final (refused request, empty pass), not looked up
        unsigned pass = 0;   // a stand-in's pass
    };
    // Where a pass that ends on its first failure stands.
    struct PassState {
        int open = 0;
        bool finalAnswered = false;
    };
    // An event to raise; `endedPass` is the pass it ends (0: none, or not followed).
    struct Raise {
        int event;
        int param;
        unsigned endedPass;
    };
    // Under m_: what one outcome raises, for a pass that ends on its first failure.
    void Resolve(const Outcome& o, std::vector<Raise>& events);
    void Push(Outcome o);
    void Worker();

    IEventTrigger& trigger_;
    void* const sender_;
    const Events events_;
    const std::function<void(unsigned)> onEnd_;

    std::mutex m_;
    std::condition_variable cv_;        // the worker's: outcomes queued or stopping
    std::condition_variable drained_;   // open requests went to none
    bool running_ = true;
    std::deque<Outcome> queue_;
    std::map<int, unsigned> open_;  // request id: its pass
    std::set<int> finals_;
    unsigned pass_ = 0;             // the pass opened last
    bool currentFailed_ = false;    // ... has failed (endOnFailure)
    std::map<unsigned, PassState> passes_;  // passes not yet ended (endOnFailure)
    WorkerThread worker_;
    // Last: its callbacks use everything above, and it is destroyed first.
    std::unique_ptr<ResponseReceiver> receiver_;
};

}  // namespace Nyx
