#include "transfers/RequestPass.h"

#include <vector>

#include "nyx/connection/IConnectionManager.h"

namespace Nyx {

RequestPass::RequestPass(IConnectionManager* connection, IEventTrigger& trigger, void* sender,
                         Events events, FlaggedReply flagged, std::function<void(unsigned)> onEnd)
    : trigger_(trigger), sender_(sender), events_(events), onEnd_(std::move(onEnd)) {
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

unsigned RequestPass::Begin() {
    unsigned pass;
    {
        std::lock_guard<std::mutex> lk(m_);
        pass = ++pass_;
        currentFailed_ = false;
        if (events_.endOnFailure) passes_[pass_] = PassState{};
    }
    receiver_->BeginBatch();
    return pass;
}

bool RequestPass::Failed() {
    std::lock_guard<std::mutex> lk(m_);
    return currentFailed_;
}

void RequestPass::End() {
    receiver_->EndBatch();
}

void RequestPass::Sent(int id, bool final) {
    unsigned pass;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (events_.endOnFailure && currentFailed_) return;
        pass = pass_;
        if (id >= 1) {
            open_.emplace(id, pass);
            if (final) finals_.insert(id);
            if (events_.endOnFailure) ++passes_[pass].open;
        }
    }
    if (id < 1) {
        Push({id, true, true, pass});
        return;
    }
    // Only now, with the id recorded: an outcome that came first is delivered inside Track.
    receiver_->Track(id);
}

void RequestPass::FinishEmpty() {
    // A final that is answered by being empty: the worker raises the finished event, so that a
    // handler of it may start another pass at once.
    unsigned pass;
    {
        std::lock_guard<std::mutex> lk(m_);
        pass = ++pass_;
        currentFailed_ = false;
        if (events_.endOnFailure) passes_[pass] = PassState{};
    }
    Push({0, false, true, pass});
}

void RequestPass::Resolve(const Outcome& o, std::vector<Raise>& events) {
    unsigned pass = o.pass;
    bool final = o.final;
    if (!final) {
        auto it = open_.find(o.id);
        // Ids of other users of the connection, and of requests of a pass already ended.
        if (it == open_.end()) return;
        pass = it->second;
        open_.erase(it);
        final = finals_.erase(o.id) != 0;
    }
    auto ps = passes_.find(pass);
    if (ps == passes_.end()) return;
    if (!o.final) --ps->second.open;
    if (o.failed) {
        // The pass is over: the outcomes of its other requests are nobody's.
        for (auto it = open_.begin(); it != open_.end();) {
            if (it->second == pass) {
                finals_.erase(it->first);
                it = open_.erase(it);
            } else {
                ++it;
            }
        }
        passes_.erase(ps);
        if (pass == pass_) currentFailed_ = true;
        events.push_back({events_.error, o.id, pass});
        return;
    }
    if (final) ps->second.finalAnswered = true;
    if (ps->second.finalAnswered && ps->second.open == 0) {
        passes_.erase(ps);
        events.push_back({events_.finished, 0, pass});
    }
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
        std::vector<Raise> events;
        while (!queue_.empty()) {
            const Outcome o = queue_.front();
            queue_.pop_front();
            if (events_.endOnFailure) {
                Resolve(o, events);
                continue;
            }
            bool final = o.final;
            if (!final) {
                // Ids of other users of the connection, and of requests already resolved.
                if (open_.erase(o.id) == 0) continue;
                final = finals_.erase(o.id) != 0;
            }
            if (!o.failed) {
                if (final) events.push_back({events_.finished, 0, 0});
                continue;
            }
            if (final && events_.finishedOnFinalFailure) events.push_back({events_.finished, 0, 0});
            events.push_back({events_.error, o.id, 0});
        }
        const bool drained = open_.empty();
        lk.unlock();
        if (drained) drained_.notify_all();
        lk.lock();
        // A handler may destroy the owner: the events after it are not raised.
        for (const Raise& e : events) {
            if (!running_) return;
            lk.unlock();
            if (e.endedPass != 0 && onEnd_) onEnd_(e.endedPass);
            trigger_.Trigger(sender_, e.event, e.param);
            lk.lock();
        }
    }
}

}  // namespace Nyx
