#include "connection/MessageList.h"

#include <algorithm>
#include <functional>

#include "messages/privateutil.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {

void MessageList::Append(std::shared_ptr<Message> message) {
    if (message->HasPendingBytes()) ownBytes_ = true;
    const bool waiting = IsWaitingStatus(message->GetStatus());
    const int id = message->GetId();
    all_.push_back(std::move(message));
    auto it = std::prev(all_.end());
    byId_[id] = it;
    if (waiting) {
        waiting_.push_back(*it);
    } else {
        Retire(**it);
    }
}

std::shared_ptr<Message> MessageList::Find(int id) const {
    const auto f = byId_.find(id);
    return f == byId_.end() ? nullptr : *f->second;
}

void MessageList::Remove(int id) {
    const auto f = byId_.find(id);
    if (f == byId_.end()) return;
    all_.erase(f->second);
    byId_.erase(f);
    // Its heap entry, if it has one yet, is skipped when its time comes; should such entries
    // pile up (a long run of blocking exchanges), they are dropped together, so the heap
    // follows the messages still listed and not the whole run.
    ++unlisted_;
    if (unlisted_ > 64 && unlisted_ > finished_.size() / 2) CompactFinished();
}

void MessageList::CompactFinished() {
    finished_.erase(std::remove_if(finished_.begin(), finished_.end(),
                                   [this](const Finished& f) { return byId_.count(f.id) == 0; }),
                    finished_.end());
    std::make_heap(finished_.begin(), finished_.end(), std::greater<Finished>());
    unlisted_ = 0;
}

void MessageList::Clear() {
    all_.clear();
    byId_.clear();
    waiting_.clear();
    finished_.clear();
    unlisted_ = 0;
    ownBytes_ = false;
    touched_ = false;
}

void MessageList::Retire(const Message& message) {
    const auto now = Clock::now();
    finished_.push_back({now - SinceFinished(message, now), message.GetId()});
    std::push_heap(finished_.begin(), finished_.end(), std::greater<Finished>());
}

bool MessageList::Feed(std::deque<uint8_t>& bytes, DeferredEvents& events) {
    const bool everyone = ownBytes_;
    ownBytes_ = false;
    bool finished = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // A waiting message with no bytes of its own takes nothing from an empty stream.
        if (bytes.empty() && !everyone) break;
        const auto& m = *it;
        if (IsWaitingStatus(m->GetStatus())) finished = FeedMessage(m, bytes, events) || finished;
        if (IsWaitingStatus(m->GetStatus())) {
            ++it;
        } else {
            Retire(*m);
            it = waiting_.erase(it);
        }
    }
    return finished;
}

bool MessageList::Expire(std::chrono::milliseconds receiveTimeout,
                         std::chrono::milliseconds freeTimeout, DeferredEvents& events) {
    bool timedOut = false;
    const bool everyone = touched_;
    touched_ = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        Message& msg = **it;
        const auto s = msg.GetStatus();
        if (s == Message::INTERRUPT) {
            ++it;
            continue;
        }
        if (s == Message::SENT || s == Message::RX_PARTIAL) {
            if (msg.TimeSinceSent() <= receiveTimeout) {
                // Every message behind this one was sent later, so none is due.
                if (!everyone) break;
                ++it;
                continue;
            }
            TimeOut(*it, events);
            timedOut = true;
        }
        Retire(msg);
        it = waiting_.erase(it);
    }

    const auto now = Clock::now();
    const auto pop = [this] {
        std::pop_heap(finished_.begin(), finished_.end(), std::greater<Finished>());
        finished_.pop_back();
    };
    while (!finished_.empty()) {
        const auto f = byId_.find(finished_.front().id);
        if (f == byId_.end()) {
            if (unlisted_ > 0) --unlisted_;
            pop();
            continue;
        }
        const Message& msg = **f->second;
        if (IsFreeableStatus(msg.GetStatus())) {
            if (SinceFinished(msg, now) <= freeTimeout) break;
            all_.erase(f->second);
            byId_.erase(f);
        }
        pop();
    }
    return timedOut;
}

}  // namespace Nyx
