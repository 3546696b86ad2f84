// Matching of a connection's message outcomes to the requests one operation queued.
#pragma once

#include <atomic>

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/IEventHandler.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {

/// How the connection ended one message.
enum class ResponseOutcome { Answered, Failed };

/// What a reply the unit refused, flagged with its error bit or left unacknowledged (message
/// event 5) says about a request. An operation that reads values from its replies and judges
/// them itself takes it as an answer; for a write it means the unit did not carry the write out,
/// so a write's operation takes it as a failure.
enum class FlaggedReply { Answered, Failed };

/// A connection's message-outcome events, as one long operation needs them: the outcome of each
/// message id the operation queued is delivered to its callback exactly once.
///
/// The receiver hears the outcome of every message on the connection and keeps only the ids
/// that were handed to `Track`. A fast unit can answer (and the sender thread can report a
/// failed write) before `SendMsg` has even returned the id to the sending code, so while a batch
/// is open (`BeginBatch` .. `EndBatch`) outcomes of ids not tracked yet are kept, and `Track`
/// delivers a kept outcome at once on the caller's thread. Outside a batch unknown ids are
/// ignored: they belong to other users of the connection.
///
/// The callback runs without the receiver's lock, on the connection thread that reports the
/// outcome or inside `Track`; call `Track` with none of the owner's locks held, since the
/// callback will usually take them. Outcomes arrive in sending order on one connection, but the
/// sender and parser threads report them, so the callback should not rely on strict order.
///
/// Header-only, so that every area's long operations can share it.
class ResponseReceiver final : public IEventHandler {
  public:
    using Callback = std::function<void(int messageId, ResponseOutcome outcome)>;

    /// Subscription order of the message events.
    static constexpr std::array<int, 7> kEvents = {
        MessageEvent::SendError,     MessageEvent::SendTimeout,     MessageEvent::ResponseOk,
        MessageEvent::ResponseError, MessageEvent::ResponseTimeout, MessageEvent::ResponseInvalid,
        MessageEvent::Reserved};

    /// Early outcomes kept at most; the oldest ids go first. Far above what one operation can
    /// have in flight, so only other users' outcomes are ever dropped.
    static constexpr std::size_t kEarlyCapacity = 8192;

    /// Subscribes to the connection (none when it is null).
    ResponseReceiver(IConnectionManager* connection, Callback onOutcome,
                     FlaggedReply flagged = FlaggedReply::Answered)
        : connection_(connection), onOutcome_(std::move(onOutcome)), flagged_(flagged) {
        if (connection_ == nullptr) return;
        for (int e : kEvents) connection_->MessageEventSubscribe(e, this);
    }

    /// Unsubscribes; once this returns no callback is running or will run.
    ~ResponseReceiver() override { Close(); }

    /// Unsubscribes now, once. An owner destroyed from a handler on its own worker frees its
    /// state only after that worker's last line, which may come after the connection is gone:
    /// it lets go of the connection here, before its destructor returns. Once this returns no
    /// callback is running or will run.
    void Close() {
        if (connection_ == nullptr || closed_.exchange(true)) return;
        for (int e : kEvents) connection_->MessageEventUnsubscribe(e, this);
    }

    ResponseReceiver(const ResponseReceiver&) = delete;
    ResponseReceiver& operator=(const ResponseReceiver&) = delete;

    /// Event 3 (reply received) is an answer and event 5 (reply refused or with the unit's
    /// error flag) as `flagged` says; 1, 2, 4, 6 and 7 are failures; anything else says nothing
    /// about a message's end.
    static std::optional<ResponseOutcome> Classify(int messageEvent,
                                                   FlaggedReply flagged = FlaggedReply::Answered) {
        switch (messageEvent) {
            case MessageEvent::ResponseOk:
                return ResponseOutcome::Answered;
            case MessageEvent::ResponseError:
                return flagged == FlaggedReply::Answered ? ResponseOutcome::Answered
                                                         : ResponseOutcome::Failed;
            case MessageEvent::SendTimeout:
            case MessageEvent::SendError:
            case MessageEvent::ResponseTimeout:
            case MessageEvent::Reserved:
            case MessageEvent::ResponseInvalid:
                return ResponseOutcome::Failed;
            default:
                return std::nullopt;
        }
    }

    /// Opens a batch: from now on outcomes of ids not yet tracked are kept. Batches may nest
    /// (several threads of one object sending at once).
    void BeginBatch() {
        std::lock_guard<std::mutex> lk(m_);
        ++openBatches_;
    }

    /// Closes a batch; when the last one closes, the kept outcomes are dropped.
    void EndBatch() {
        std::lock_guard<std::mutex> lk(m_);
        if (openBatches_ > 0 && --openBatches_ == 0) early_.clear();
    }

    /// Records an id as ours. Returns true when its outcome had already arrived and was
    /// delivered during this call. Ids below 1 (a refused send) are ignored.
    bool Track(int messageId) {
        if (messageId < 1) return false;
        ResponseOutcome outcome;
        {
            std::lock_guard<std::mutex> lk(m_);
            auto it = early_.find(messageId);
            if (it == early_.end()) {
                tracked_.insert(messageId);
                return false;
            }
            outcome = it->second;
            early_.erase(it);
        }
        onOutcome_(messageId, outcome);
        return true;
    }

    /// Forgets every tracked id and kept outcome: an abandoned operation's late outcomes are no
    /// longer delivered.
    void Forget() {
        std::lock_guard<std::mutex> lk(m_);
        tracked_.clear();
        early_.clear();
    }

    using IEventHandler::EventAction;
    void EventAction(void* /*sender*/, const int event, const int param) override {
        const std::optional<ResponseOutcome> outcome = Classify(event, flagged_);
        if (!outcome) return;
        {
            std::lock_guard<std::mutex> lk(m_);
            auto it = tracked_.find(param);
            if (it == tracked_.end()) {
                if (openBatches_ > 0 && param > 0) {
                    // A message ends once; keep the first word on it.
                    early_.emplace(param, *outcome);
                    if (early_.size() > kEarlyCapacity) early_.erase(early_.begin());
                }
                return;
            }
            tracked_.erase(it);
        }
        onOutcome_(param, *outcome);
    }

  private:
    IConnectionManager* const connection_;
    std::atomic<bool> closed_{false};
    const Callback onOutcome_;
    const FlaggedReply flagged_;
    std::mutex m_;
    int openBatches_ = 0;
    std::set<int> tracked_;
    std::map<int, ResponseOutcome> early_;
};

}  // namespace Nyx
