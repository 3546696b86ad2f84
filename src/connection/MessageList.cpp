#include "connection/MessageList.h"

#include <algorithm>
#include <functional>
#include <ios>

#include "messages/privateutil.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {

namespace {

// A reply begun and not yet complete: past its start byte (the header's ID is set by it).
bool InProgress(const DeviceReport& r) {
    return !r.Done() && !r.IsStartError() && r.HeaderRef().ID != 0xFF;
}

// A unit that sends a reply twice sends the same bytes: a reply that only asks what another
// asked, with a value of its own, is no copy.
bool SameFrame(const DeviceReport& a, const DeviceReport& b) {
    const auto& x = a.HeaderRef();
    const auto& y = b.HeaderRef();
    return x.ID == y.ID && x.HDR == y.HDR && x.CONTEXT == y.CONTEXT && x.LEN == y.LEN &&
           x.ADDR == y.ADDR &&
           a.GetPayload<std::vector<uint8_t>>() == b.GetPayload<std::vector<uint8_t>>();
}

}  // namespace

void MessageList::Append(std::shared_ptr<Message> message) {
    if (message->GetStatus() != Message::INTERRUPT) ++requests_;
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
    heldAt_.reset();
    ForgetOwed();
    last_.reset();
    lastLate_ = false;
    lastRepeated_ = false;
    kept_.reset();
    unclaimed_ = DeviceReport();
    unclaimedStarted_ = false;
}

void MessageList::Retire(const Message& message) {
    const auto now = Clock::now();
    finished_.push_back({now - SinceFinished(message, now), message.GetId()});
    std::push_heap(finished_.begin(), finished_.end(), std::greater<Finished>());
}

std::chrono::milliseconds MessageList::OwedFor(std::chrono::milliseconds receiveTimeout,
                                               std::chrono::milliseconds freeTimeout) {
    return std::max(receiveTimeout, freeTimeout);
}

bool MessageList::Feed(std::deque<uint8_t>& bytes, DeferredEvents& events, StrayBytes& stray,
                       bool replyMayFollow) {
    const auto now = Clock::now();
    DropLapsed(now);
    const bool everyone = ownBytes_;
    ownBytes_ = false;
    std::optional<std::size_t> heldBefore = heldAt_;
    heldAt_.reset();
    bool finished = false;
    bool held = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // A waiting message with no bytes of its own takes nothing from an empty stream.
        if (bytes.empty() && !everyone) break;
        const auto m = *it;
        const auto status = m->GetStatus();
        if (IsWaitingStatus(status)) {
            const bool interrupt = status == Message::INTERRUPT;
            if (unclaimedStarted_ && !interrupt && !bytes.empty()) {
                // A reply begun while no request waited goes on in the first one that does.
                if (status == Message::SENT && !m->HasPendingBytes())
                    m->Response() = std::move(unclaimed_);
                unclaimed_ = DeviceReport();
                unclaimedStarted_ = false;
            }
            // While requests are owed, or while the copy of a late reply may follow it, the
            // earliest that can have drawn a reply takes it, which may be another than the one
            // that parsed it.
            const Fed fed = FeedMessage(m, bytes, events, stray, owed_.empty() && !CopyMayFollow());
            if (fed == Fed::Unsettled || fed == Fed::UnsettledOwn) {
                // Only a reply from the stream can be put back in front of it.
                const bool mayHold = replyMayFollow && fed == Fed::Unsettled;
                const Placed placed =
                    PlaceReply(it, bytes, events, stray, mayHold, heldBefore, now);
                heldBefore.reset();
                if (placed == Placed::Held) {
                    // The messages not reached keep their claim to a look at their own bytes.
                    ownBytes_ = ownBytes_ || everyone;
                    held = true;
                    break;
                }
                if (placed == Placed::Taken) finished = true;
                continue;
            }
            if (fed == Fed::Finished) {
                finished = true;
                if (!interrupt) Answered(m->Response(), false);
            }
        }
        if (IsWaitingStatus(m->GetStatus())) {
            ++it;
        } else {
            Retire(*m);
            it = waiting_.erase(it);
        }
    }
    // Bytes that may answer the request being written wait for it; others may still be a late
    // reply.
    if (!held && !replyMayFollow && !bytes.empty() && (!owed_.empty() || unclaimedStarted_))
        FeedUnclaimed(bytes, events, stray, now);
    return finished;
}

MessageList::Choice MessageList::Choose(const DeviceReport& reply, List::iterator from,
                                        Clock::time_point now) {
    Choice c;
    const auto awaits = [](const Message& m) {
        const auto s = m.GetStatus();
        return s == Message::SENT || s == Message::RX_PARTIAL;
    };
    if (reply.IsCrcError()) {
        // Its header cannot be trusted, so it passes no request: it is the earliest owed one's,
        // whatever it says, or else that of the request that parsed it, if it can be.
        if (OwesUntracked(now)) {
            c.kind = Choice::Late;
            c.owed = owed_.end();
            return c;
        }
        for (auto o = owed_.begin(); o != owed_.end(); ++o) {
            if (o->until <= now) continue;
            c.kind = Choice::Late;
            c.owed = o;
            return c;
        }
        if (from != waiting_.end() && awaits(**from) && ReplyMatches(**from, reply)) {
            c.kind = Choice::Take;
            c.taker = from;
        }
        return c;
    }
    // A late reply and its copy leave together however long the unit stalled, so the copy comes
    // while later requests are owed, or wait with the bytes the late one was taken for: it is
    // told by its bytes alone, before it can pass for the next owed request's late reply or for
    // a like request's answer. A like request whose own reply repeats those bytes keeps them
    // from the late one (`kept_`) and takes them at its time-out should nothing else come.
    if (CopyMayFollow() && SameFrame(*last_, reply)) {
        c.kind = Choice::Repeat;
        return c;
    }
    // The requests that timed out beyond the bound asked nothing that is still known, but they
    // were the earliest: their late replies come before any other owed one's. Taking a later
    // request's reply for theirs costs that request its time-out (it may keep it, see
    // `kept_`), where handing theirs to a later request would give it a stale value.
    if (OwesUntracked(now)) {
        c.kind = Choice::Late;
        c.owed = owed_.end();
        return c;
    }
    bool owes = false;
    for (auto o = owed_.begin(); o != owed_.end(); ++o) {
        if (o->until <= now) continue;
        owes = true;
        if (ReplyMatches(*o->message, reply)) {
            c.kind = Choice::Late;
            c.owed = o;
            return c;
        }
    }
    // Of a reply a request took, the unit sends the copy at once, before a request after that
    // one can have timed out: while one is owed, no such reply is a repeat. The copy repeats the
    // taken reply's bytes (a later request's answer asking the same carries a value of its own);
    // it is told from the answer of a later request asking the same only when the earliest
    // waiting request cannot have drawn it, and only once, so that a request that repeats the
    // last one is never shut out.
    bool first = true;
    const auto repeats = [&] {
        return first && !owes && last_ && !lastRepeated_ && SameFrame(*last_, reply);
    };
    for (auto it = from; it != waiting_.end(); ++it) {
        if (!awaits(**it)) continue;
        if (ReplyMatches(**it, reply)) {
            c.kind = Choice::Take;
            c.taker = it;
            return c;
        }
        if (repeats()) {
            c.kind = Choice::Repeat;
            return c;
        }
        first = false;
    }
    if (repeats()) c.kind = Choice::Repeat;
    return c;
}

MessageList::Placed MessageList::PlaceReply(List::iterator& at, std::deque<uint8_t>& bytes,
                                            DeferredEvents& events, StrayBytes& stray,
                                            bool replyMayFollow,
                                            std::optional<std::size_t> heldBefore,
                                            Clock::time_point now) {
    const std::shared_ptr<Message> parser = *at;
    const DeviceReport reply = parser->Response();
    parser->Response() = DeviceReport();
    const Choice c = Choose(reply, at, now);
    switch (c.kind) {
        case Choice::Late:
            TakeLate(c.owed, reply);
            KeepForLater(reply, parser);
            return Placed::Dropped;
        case Choice::Take: {
            // The owed requests before it will never be answered: the waiting ones end now, and
            // the late reply of none of them is looked for any more.
            ForgetOwed();
            std::size_t skipped = 0;
            for (auto it = at; it != c.taker;) {
                const auto s = (*it)->GetStatus();
                if (s != Message::SENT && s != Message::RX_PARTIAL) {
                    ++it;
                    continue;
                }
                if (kept_ && kept_->request == *it) {
                    TakeKept(*it, events);
                } else {
                    TimeOut(*it, events);
                    ++skipped;
                }
                Retire(**it);
                it = waiting_.erase(it);
            }
            const std::shared_ptr<Message> m = *c.taker;
            if (skipped > 0) {
                NYX_LOG(warning) << "Msg (" << m->GetId() << "): its reply came while " << skipped
                                 << " earlier requests waited; they will not be answered";
            }
            m->Response() = reply;
            if (m->GetStatus() == Message::SENT) m->SetStatus(Message::RX_PARTIAL);
            FinishReply(m, events);
            Retire(*m);
            at = waiting_.erase(c.taker);
            Answered(m->Response(), false);
            return Placed::Taken;
        }
        case Choice::Repeat:
            lastRepeated_ = true;
            // A like request's own reply with the late one's bytes is told from the copy only by
            // what follows; it has those bytes should nothing else come.
            KeepForLater(reply, parser);
            break;
        case Choice::None:
            // The request being written may be the one it answers: it waits in front of the
            // bytes that came after it until that request is listed, and no longer, within the
            // bytes kept for such a request.
            if (!reply.IsCrcError() && replyMayFollow &&
                (!heldBefore || *heldBefore == requests_) &&
                9u + reply.HeaderRef().LEN <= StrayBytes::kHeldBytes) {
                heldAt_ = heldBefore.value_or(requests_);
                const auto frame = FrameBytes(reply);
                bytes.insert(bytes.begin(), frame.begin(), frame.end());
                return Placed::Held;
            }
            break;
    }
    stray.DroppedReply(parser, reply, events, now);
    return Placed::Dropped;
}

void MessageList::FeedUnclaimed(std::deque<uint8_t>& bytes, DeferredEvents& events,
                                StrayBytes& stray, Clock::time_point now) {
    while (!bytes.empty() && (!owed_.empty() || unclaimedStarted_)) {
        if (!FeedUnclaimedReply(unclaimed_, bytes, events, stray)) {
            unclaimedStarted_ = !unclaimed_.IsStartError();
            return;
        }
        const DeviceReport reply(std::move(unclaimed_));
        unclaimed_ = DeviceReport();
        unclaimedStarted_ = false;
        const Choice c = Choose(reply, waiting_.end(), now);
        if (c.kind == Choice::Late) {
            TakeLate(c.owed, reply);
            continue;
        }
        if (c.kind == Choice::Repeat) lastRepeated_ = true;
        stray.DroppedReply(nullptr, reply, events, now);
    }
}

void MessageList::TakeLate(std::deque<Owed>::iterator at, const DeviceReport& reply) {
    if (at == owed_.end()) {
        --untracked_;
        const auto& h = reply.HeaderRef();
        NYX_LOG(warning) << "Msg Late Reply function 0x" << std::hex
                         << static_cast<unsigned>(h.HDR & 0x0F) << " address 0x" << h.ADDR
                         << ": taken for one of the earliest requests that timed out, dropped";
        NYX_LOG(trace) << "D->H: " << reply;
        Answered(reply, true);
        return;
    }
    const std::shared_ptr<Message> request = at->message;
    owed_.erase(owed_.begin(), std::next(at));
    DropLateReply(request, reply);
    Answered(reply, true);
}

void MessageList::Answered(const DeviceReport& reply, bool late) {
    last_ = reply;
    lastLate_ = late;
    lastAt_ = Clock::now();
    lastRepeated_ = false;
    // The reply kept for a request came ahead of this one, which answers that request or one
    // before it: it was not that request's after all.
    kept_.reset();
}

void MessageList::KeepForLater(const DeviceReport& reply, const std::shared_ptr<Message>& parser) {
    // Only for the request that parsed it, the earliest waiting: with another between, the
    // reply would be this one's only if that one's were lost as well.
    if (!reply.IsCrcError() && ReplyMatches(*parser, reply)) kept_ = Kept{parser, reply};
}

void MessageList::TakeKept(const std::shared_ptr<Message>& request, DeferredEvents& events) {
    Message& msg = *request;
    msg.Response() = std::move(kept_->reply);
    kept_.reset();
    if (msg.GetStatus() == Message::SENT) msg.SetStatus(Message::RX_PARTIAL);
    NYX_LOG(warning) << "Msg (" << msg.GetId()
                     << "): no reply of its own came after the one taken for an earlier "
                        "request's late reply, which was its own";
    FinishReply(request, events);
    // Every request before it went unanswered.
    ForgetOwed();
    Answered(msg.Response(), false);
}

void MessageList::Owe(const std::shared_ptr<Message>& message, Clock::time_point until) {
    owed_.push_back({message, until});
    if (owed_.size() > kOwedBound) {
        // Only its count is kept: its late reply still comes first.
        ++untracked_;
        untrackedUntil_ = owed_.front().until;
        owed_.pop_front();
    }
}

void MessageList::KeepPartialReply(Message& message) {
    // Only the oldest waiting request parses the stream, so this is the reply that was coming
    // in: its rest, when it comes, completes it rather than start a reply of its own.
    const DeviceReport& r = message.Response();
    if (unclaimedStarted_ || !InProgress(r)) return;
    unclaimed_ = r;
    unclaimedStarted_ = true;
}

void MessageList::DropLapsed(Clock::time_point now) {
    while (!owed_.empty() && owed_.front().until <= now) owed_.pop_front();
    if (untrackedUntil_ <= now) untracked_ = 0;
}

bool MessageList::Expire(std::chrono::milliseconds receiveTimeout,
                         std::chrono::milliseconds freeTimeout, DeferredEvents& events) {
    bool ended = false;
    const bool everyone = touched_;
    touched_ = false;
    const auto owedUntil = Clock::now() + OwedFor(receiveTimeout, freeTimeout);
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
            if (kept_ && kept_->request == *it && !InProgress(msg.Response())) {
                TakeKept(*it, events);
            } else {
                TimeOut(*it, events);
                KeepPartialReply(msg);
                Owe(*it, owedUntil);
            }
            ended = true;
        }
        Retire(msg);
        it = waiting_.erase(it);
    }

    const auto now = Clock::now();
    DropLapsed(now);
    // A copy leaves with its original: a reply a receive time-out after the late one is no copy.
    if (lastLate_ && now - lastAt_ > receiveTimeout) lastLate_ = false;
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
    return ended;
}

}  // namespace Nyx
