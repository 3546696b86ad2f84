#include "connection/MessageList.h"

#include <algorithm>
#include <functional>

#include "messages/privateutil.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {

void MessageList::Append(std::shared_ptr<Message> message) {
    if (message->GetStatus() != Message::INTERRUPT) ++requests_;
    if (message->HasPendingBytes()) ownBytes_ = true;
    const bool waiting = IsWaitingStatus(message->GetStatus());
    const int id = message->GetId();
    all_.push_back(std::move(message));
    auto it = std::prev(all_.end());
    byId_[id] = Entry{it, appended_++};
    if (waiting) {
        waiting_.push_back(*it);
    } else {
        Retire(**it);
    }
}

std::shared_ptr<Message> MessageList::Find(int id) const {
    const auto f = byId_.find(id);
    return f == byId_.end() ? nullptr : *f->second.at;
}

void MessageList::Remove(int id) {
    const auto f = byId_.find(id);
    if (f == byId_.end()) return;
    if (ReachedUnit(**f->second.at) && (!lastUnlisted_ || f->second.seq > lastUnlisted_->seq))
        lastUnlisted_ = Unlisted{*f->second.at, f->second.seq};
    all_.erase(f->second.at);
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
    appended_ = 0;
    lastUnlisted_.reset();
    waiting_.clear();
    finished_.clear();
    unlisted_ = 0;
    ownBytes_ = false;
    touched_ = false;
    heldAt_.reset();
}

void MessageList::Retire(const Message& message) {
    const auto now = Clock::now();
    finished_.push_back({now - SinceFinished(message, now), message.GetId()});
    std::push_heap(finished_.begin(), finished_.end(), std::greater<Finished>());
}

bool MessageList::Feed(std::deque<uint8_t>& bytes, DeferredEvents& events, StrayBytes& stray,
                       bool replyMayFollow) {
    const bool everyone = ownBytes_;
    ownBytes_ = false;
    std::optional<std::size_t> heldBefore = heldAt_;
    heldAt_.reset();
    bool finished = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // A waiting message with no bytes of its own takes nothing from an empty stream.
        if (bytes.empty() && !everyone) break;
        const auto m = *it;
        if (IsWaitingStatus(m->GetStatus())) {
            const Fed fed = FeedMessage(m, bytes, events, stray);
            if (fed == Fed::Foreign || fed == Fed::ForeignOwn) {
                // Only a reply from the stream can be put back in front of it.
                const bool mayHold = replyMayFollow && fed == Fed::Foreign;
                const Placed placed =
                    PlaceForeignReply(it, bytes, events, stray, mayHold, heldBefore);
                heldBefore.reset();
                if (placed == Placed::Held) {
                    // The messages not reached keep their claim to a look at their own bytes.
                    ownBytes_ = ownBytes_ || everyone;
                    break;
                }
                if (placed == Placed::Taken) finished = true;
                continue;
            }
            finished = fed == Fed::Finished || finished;
        }
        if (IsWaitingStatus(m->GetStatus())) {
            ++it;
        } else {
            Retire(*m);
            it = waiting_.erase(it);
        }
    }
    return finished;
}

bool MessageList::ReachedUnit(const Message& message) {
    switch (message.GetStatus()) {
        case Message::UNSENT:
        case Message::SEND_ERROR:
        case Message::TIMEOUT_ON_SEND:
        case Message::INTERRUPT:
        case Message::PROCESSED_INTERRUPT:
            return false;  // never reached the unit, or no request of ours
        default:
            return true;
    }
}

std::shared_ptr<Message> MessageList::RequestBefore(const Message& message) const {
    const auto f = byId_.find(message.GetId());
    if (f == byId_.end()) return nullptr;
    const std::size_t seq = f->second.seq;
    std::shared_ptr<Message> found;
    std::size_t foundSeq = 0;
    for (auto it = f->second.at; it != all_.begin();) {
        --it;
        if (!ReachedUnit(**it)) continue;
        found = *it;
        foundSeq = byId_.at(found->GetId()).seq;
        break;
    }
    if (lastUnlisted_ && lastUnlisted_->seq < seq && (!found || lastUnlisted_->seq > foundSeq))
        return lastUnlisted_->message;
    return found;
}

MessageList::Placed MessageList::PlaceForeignReply(List::iterator& at, std::deque<uint8_t>& bytes,
                                                   DeferredEvents& events, StrayBytes& stray,
                                                   bool replyMayFollow,
                                                   std::optional<std::size_t> heldBefore) {
    const std::shared_ptr<Message> oldest = *at;
    const DeviceReport reply = oldest->Response();
    oldest->Response() = DeviceReport();
    // A reply with a bad CRC may have any header: it says nothing about whose it is.
    const bool wellFormed = !reply.IsCrcError();

    auto owner = waiting_.end();
    if (wellFormed) {
        // A repeat of the request answered just before, or its late reply, is stray even where
        // a later request asks the same: taking it would hand that request a stale answer.
        const auto before = RequestBefore(*oldest);
        if (!before || !ReplyMatches(*before, reply)) {
            for (auto it = std::next(at); it != waiting_.end(); ++it) {
                const auto s = (*it)->GetStatus();
                if ((s == Message::SENT || s == Message::RX_PARTIAL) && ReplyMatches(**it, reply)) {
                    owner = it;
                    break;
                }
            }
        }
    }

    if (owner != waiting_.end()) {
        std::size_t skipped = 0;
        for (auto it = at; it != owner;) {
            const auto s = (*it)->GetStatus();
            if (s != Message::SENT && s != Message::RX_PARTIAL) {
                ++it;
                continue;
            }
            TimeOut(*it, events);
            ++skipped;
            Retire(**it);
            it = waiting_.erase(it);
        }
        const std::shared_ptr<Message> m = *owner;
        NYX_LOG(warning) << "Msg (" << m->GetId() << "): its reply came while " << skipped
                         << " earlier requests waited; they will not be answered";
        m->Response() = reply;
        if (m->GetStatus() == Message::SENT) m->SetStatus(Message::RX_PARTIAL);
        FinishReply(m, events);
        Retire(*m);
        at = waiting_.erase(owner);
        return Placed::Taken;
    }

    // The request being written may be the one it answers: it waits in front of the bytes
    // that came after it until that request is listed, and no longer, within the bytes kept
    // for such a request.
    if (wellFormed && replyMayFollow && (!heldBefore || *heldBefore == requests_) &&
        9u + reply.HeaderRef().LEN <= StrayBytes::kHeldBytes) {
        heldAt_ = heldBefore.value_or(requests_);
        const auto frame = FrameBytes(reply);
        bytes.insert(bytes.begin(), frame.begin(), frame.end());
        return Placed::Held;
    }
    stray.DroppedReply(oldest, reply, events);
    return Placed::Dropped;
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
        const Message& msg = **f->second.at;
        if (IsFreeableStatus(msg.GetStatus())) {
            if (SinceFinished(msg, now) <= freeTimeout) break;
            all_.erase(f->second.at);
            byId_.erase(f);
        }
        pop();
    }
    return timedOut;
}

}  // namespace Nyx
