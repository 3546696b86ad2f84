#include "transfers/RequestPass.h"

#include <vector>

#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/TriggerEvents.h"

namespace Nyx {

RequestPass::RequestPass(IConnectionManager* connection, IEventTrigger& trigger, void* sender,
                         Events events, FlaggedReply flagged)
    : trigger_(trigger), sender_(sender), events_(events) {
    worker_.Start([this] { Worker(); });
    receiver_ = std::make_unique<ResponseReceiver>(
        connection, [this](int id, ResponseOutcome outcome) {
            Push({id, outcome == ResponseOutcome::Failed, false});
        },
        flagged);
}

RequestPass::~RequestPass() {
    receiver_.reset();
    Stop();
    worker_.Finish();
}

void RequestPass::Stop() {
    // Only owners' destructors stop a pass: from here on it hears nothing of the connection.
    if (receiver_) receiver_->Close();
    {
        std::lock_guard<std::mutex> lk(m_);
        running_ = false;
    }
    cv_.notify_all();
    drained_.notify_all();
}

void RequestPass::Begin() {
    receiver_->BeginBatch();
}

void RequestPass::End() {
    receiver_->EndBatch();
}

void RequestPass::Sent(int id, bool final) {
    if (id < 1) {
        Push({id, true, true});
        return;
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        open_.insert(id);
        if (final) finals_.insert(id);
    }
    // Only now, with the id recorded: an outcome that came first is delivered inside Track.
    receiver_->Track(id);
}

void RequestPass::FinishEmpty() {
    // A final that is answered by being empty: the worker raises the finished event, so that a
    // handler of it may start another pass at once.
    Push({0, false, true});
}

bool RequestPass::WaitDrained(std::chrono::milliseconds poll, const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lk(m_);
    while (!open_.empty()) {
        if (!running_) return false;
        lk.unlock();
        const bool give = stop();
        lk.lock();
        if (give) return open_.empty();
        drained_.wait_for(lk, poll, [this] { return open_.empty() || !running_; });
    }
    return true;
}

void RequestPass::Push(Outcome o) {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!running_) return;
        queue_.push_back(o);
        // Under the lock: once it is let go a handler may destroy the owner, and this with it.
        cv_.notify_all();
    }
}

void RequestPass::Worker() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        cv_.wait(lk, [this] { return !queue_.empty() || !running_; });
        if (!running_) return;
        std::vector<triggerEvents<int, int>> events;
        while (!queue_.empty()) {
            const Outcome o = queue_.front();
            queue_.pop_front();
            bool final = o.final;
            if (!final) {
                // Ids of other users of the connection, and of requests already resolved.
                if (open_.erase(o.id) == 0) continue;
                final = finals_.erase(o.id) != 0;
            }
            if (!o.failed) {
                if (final) events.emplace_back(events_.finished, 0);
                continue;
            }
            if (final && events_.finishedOnFinalFailure) events.emplace_back(events_.finished, 0);
            events.emplace_back(events_.error, o.id);
        }
        const bool drained = open_.empty();
        lk.unlock();
        if (drained) drained_.notify_all();
        lk.lock();
        // A handler may destroy the owner: the events after it are not raised.
        for (const triggerEvents<int, int>& e : events) {
            if (!running_) return;
            lk.unlock();
            trigger_.Trigger(sender_, e.event, e.param);
            lk.lock();
        }
    }
}

}  // namespace Nyx
