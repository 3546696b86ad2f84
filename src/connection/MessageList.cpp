#include "connection/MessageList.h"

#include <algorithm>
#include <functional>
#include <ios>

#include "connection/exchange/Request.h"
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

// How many dropped replies are logged one by one while out of step; the rest are counted.
constexpr std::size_t kLateLogged = 4;

}  // namespace

// Magic number first: the firmware words are read whole by identification, so a marker of
// their form is the likelier to meet a request of the same form.
const MessageList::MarkerForm MessageList::kMarkerForm[kMarkerForms] = {
    {17, 0, 2}, {17, 5, 8}, {17, 5, 2}, {17, 5, 4}, {17, 5, 6},
    {7, 0, 2},  {7, 5, 8},  {7, 5, 2},  {7, 5, 4},  {7, 5, 6}};

void MessageList::Append(std::shared_ptr<Message> message) {
    if (message->GetStatus() != Message::INTERRUPT) ++requests_;
    if (!unsettled_ && receive_.count() > 0 && message->GetStatus() == Message::SENT &&
        !waiting_.empty()) {
        // The earliest waiting request is past its time-out though no pass has timed it out yet
        // (a busy machine): a reply that comes may be that one's or this one's.
        const Message& first = *waiting_.front();
        const auto s = first.GetStatus();
        if ((s == Message::SENT || s == Message::RX_PARTIAL) && first.TimeSinceSent() > receive_)
            Unsettle(flushed_, Clock::now());
    }
    if (marker_ && message == marker_) {
        const auto now = Clock::now();
        if (message->GetStatus() != Message::SENT) {
            // Its write failed, perhaps part-way: it is given up as one whose reply may come.
            AbandonMarker(now);
        } else {
            // What was written before it is answered before it, and dropped: it fails now.
            Unsettle(flushed_, now);
            markerListed_ = true;
            afterMarker_ = 0;
        }
    }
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
    last_.reset();
    lastRepeated_ = false;
    unclaimed_ = DeviceReport();
    unclaimedStarted_ = false;
    unsettled_ = false;
    wantsMarker_ = false;
    marker_.reset();
    markerListed_ = false;
    given_.fill({});
    givenOrder_.fill(0);
    doubt_.fill({});
    dropped_ = 0;
    flushed_ = DeferredEvents();
}

void MessageList::Retire(const Message& message) {
    const auto now = Clock::now();
    finished_.push_back({now - SinceFinished(message, now), message.GetId()});
    std::push_heap(finished_.begin(), finished_.end(), std::greater<Finished>());
}

bool MessageList::Feed(std::deque<uint8_t>& bytes, DeferredEvents& events, StrayBytes& stray,
                       bool replyMayFollow) {
    const auto now = Clock::now();
    bool finished = false;
    if (!flushed_.ints.empty()) {
        events.ints.insert(events.ints.end(), flushed_.ints.begin(), flushed_.ints.end());
        flushed_.ints.clear();
        finished = true;
    }
    const bool everyone = ownBytes_;
    ownBytes_ = false;
    std::optional<std::size_t> heldBefore = heldAt_;
    heldAt_.reset();
    bool held = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // A waiting message with no bytes of its own takes nothing from an empty stream.
        if (bytes.empty() && !everyone && !ownBytes_) break;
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
            // Out of step, no reply is a request's before the marker's has come.
            const Fed fed = FeedMessage(m, bytes, events, stray, !unsettled_);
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
                if (!interrupt) Answered(m->Response());
            }
        }
        if (IsWaitingStatus(m->GetStatus())) {
            ++it;
        } else {
            Retire(*m);
            it = waiting_.erase(it);
        }
    }
    // Bytes that may answer the request being written wait for it; out of step, others are
    // late replies.
    if (!held && !replyMayFollow && !bytes.empty() && (unsettled_ || unclaimedStarted_))
        FeedUnclaimed(bytes, events, stray, now);
    return finished;
}

MessageList::Choice MessageList::Choose(const DeviceReport& reply, List::iterator from) {
    Choice c;
    if (unsettled_) {
        if (reply.IsCrcError()) {
            c.kind = Choice::Doubtful;
            return c;
        }
        const int form = FormOf(reply);
        c.kind = marker_ && form == static_cast<int>(markerForm_) ? Choice::Marker : Choice::Late;
        return c;
    }
    if (reply.IsCrcError()) {
        // Whose reply it is cannot be told, nor whether the one it should have been still comes.
        c.kind = Choice::Doubtful;
        return c;
    }
    const auto awaits = [](const Message& m) {
        const auto s = m.GetStatus();
        return s == Message::SENT || s == Message::RX_PARTIAL;
    };
    // Of a reply a request took, the unit sends the copy at once. The copy repeats the taken
    // reply's bytes (a later request's answer asking the same carries a value of its own); it
    // is told from the answer of a later request asking the same only when the earliest waiting
    // request cannot have drawn it, and only once, so that a request that repeats the last one
    // is never shut out.
    bool first = true;
    const auto repeats = [&] {
        return first && last_ && !lastRepeated_ && SameFrame(*last_, reply);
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
    const Choice c = Choose(reply, at);
    bool mayBeNext = !reply.IsCrcError();
    switch (c.kind) {
        case Choice::Take: {
            // The requests before it will never be answered: the unit answers in order.
            std::size_t skipped = 0;
            for (auto it = at; it != c.taker;) {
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
            Answered(m->Response());
            return Placed::Taken;
        }
        case Choice::Repeat:
            lastRepeated_ = true;
            break;
        case Choice::Marker:
            if (markerListed_) {
                Settle(events, now);
                return Placed::Dropped;
            }
            // The marker is being written: its reply waits for its listing.
            break;
        case Choice::Late:
            DropLate(reply, "late");
            return Placed::Dropped;
        case Choice::Doubtful:
            if (!unsettled_) {
                stray.DroppedReply(parser, reply, events, now);
                Unsettle(events, now);
                return Placed::Dropped;
            }
            DropLate(reply, "doubtful");
            return Placed::Dropped;
        case Choice::None:
            break;
    }
    // The request being written may be the one it answers: it waits in front of the bytes that
    // came after it until that request is listed, and no longer, within the bytes kept for
    // such a request.
    if (c.kind != Choice::Repeat && mayBeNext && replyMayFollow &&
        (!heldBefore || *heldBefore == requests_) &&
        9u + reply.HeaderRef().LEN <= StrayBytes::kHeldBytes) {
        heldAt_ = heldBefore.value_or(requests_);
        const auto frame = FrameBytes(reply);
        bytes.insert(bytes.begin(), frame.begin(), frame.end());
        return Placed::Held;
    }
    if (c.kind == Choice::Marker) {
        DropLate(reply, "late");
        return Placed::Dropped;
    }
    stray.DroppedReply(parser, reply, events, now);
    return Placed::Dropped;
}

void MessageList::FeedUnclaimed(std::deque<uint8_t>& bytes, DeferredEvents& events,
                                StrayBytes& stray, Clock::time_point now) {
    while (!bytes.empty() && (unsettled_ || unclaimedStarted_)) {
        if (!FeedUnclaimedReply(unclaimed_, bytes, events, stray)) {
            unclaimedStarted_ = !unclaimed_.IsStartError();
            return;
        }
        const DeviceReport reply(std::move(unclaimed_));
        unclaimed_ = DeviceReport();
        unclaimedStarted_ = false;
        if (unsettled_) {
            DropLate(reply, reply.IsCrcError() ? "doubtful" : "late");
            continue;
        }
        const Choice c = Choose(reply, waiting_.end());
        if (c.kind == Choice::Repeat) lastRepeated_ = true;
        stray.DroppedReply(nullptr, reply, events, now);
        if (c.kind == Choice::Doubtful) Unsettle(events, now);
    }
}

void MessageList::Answered(const DeviceReport& reply) {
    last_ = reply;
    lastRepeated_ = false;
}

int MessageList::FormOf(const DeviceReport& reply) {
    const auto& h = reply.HeaderRef();
    for (std::size_t f = 0; f < kMarkerForms; ++f) {
        const MarkerForm& m = kMarkerForm[f];
        if ((h.HDR & 0x0F) == (m.fc & 0x0F) && h.ADDR == m.addr && h.LEN == m.len)
            return static_cast<int>(f);
    }
    return -1;
}

bool MessageList::MayDraw(Message& request, std::size_t form) {
    const MarkerForm& m = kMarkerForm[form];
    const auto& frame = request.GetFrameBytes();
    if (frame.size() < 7 || (frame[1] & 0x0F) != (m.fc & 0x0F)) return false;
    if (request.ReplyEchoesAddress() && request.RequestAddress() != m.addr) return false;
    // A read is answered with the length it asked for; what a write's reply carries is not
    // known.
    const bool read = (frame[1] & 0x80) != 0;
    const auto len = static_cast<uint16_t>(frame[3] | (frame[4] << 8));
    return !read || len == m.len;
}

std::shared_ptr<Message> MessageList::MarkerToSend(Message* next) {
    if (!unsettled_ || marker_) return nullptr;
    const auto now = Clock::now();
    // The board `next` goes to first: a board that does not answer would leave the marker
    // unanswered too.
    const auto& frame = next ? next->GetFrameBytes() : std::vector<uint8_t>();
    const bool controller = frame.empty() || frame[0] == HostReport(17, 0).HeaderRef().ID;
    for (const bool sameBoard : {true, false}) {
        for (std::size_t f = 0; f < kMarkerForms; ++f) {
            const MarkerForm& m = kMarkerForm[f];
            if ((m.fc == 17) != (controller == sameBoard)) continue;
            if (given_[f] > now || doubt_[f] > now || (next && MayDraw(*next, f))) continue;
            marker_ = std::make_shared<Message>(ReadRequest(m.fc, m.addr, m.len));
            markerForm_ = f;
            markerListed_ = false;
            wantsMarker_ = false;
            return marker_;
        }
    }
    return nullptr;
}

void MessageList::Unsettle(DeferredEvents& events, Clock::time_point now) {
    if (!unsettled_) {
        NYX_LOG(warning) << "Replies out of step: the requests in flight fail, and the replies "
                            "that come are dropped until a marker's reply";
        dropped_ = 0;
    }
    unsettled_ = true;
    for (const auto& m : waiting_) {
        const auto s = m->GetStatus();
        if (s != Message::SENT && s != Message::RX_PARTIAL) continue;
        KeepPartialReply(*m);
        if (m == marker_) {
            AbandonMarker(now);
            continue;
        }
        TimeOut(m, events);
        for (std::size_t f = 0; f < kMarkerForms; ++f)
            if (MayDraw(*m, f)) doubt_[f] = std::max(doubt_[f], now + lapse_);
    }
    // The passes drop them from the waiting index.
    ownBytes_ = true;
    touched_ = true;
    wantsMarker_ = !marker_;
}

void MessageList::AbandonMarker(Clock::time_point now) {
    given_[markerForm_] = now + lapse_;
    givenOrder_[markerForm_] = ++givenUp_;
    NYX_LOG(warning) << "Marker (" << marker_->GetId() << "): no reply in time";
    marker_->SetStatus(Message::TIMEOUT_ON_RXCV);
    Remove(marker_->GetId());
    marker_.reset();
    markerListed_ = false;
    touched_ = true;
    wantsMarker_ = unsettled_;
}

void MessageList::Settle(DeferredEvents& events, Clock::time_point now) {
    const std::size_t form = markerForm_;
    marker_->MarkReceiveTime();
    marker_->SetStatus(Message::RX_OK);
    Remove(marker_->GetId());
    marker_.reset();
    markerListed_ = false;
    unsettled_ = false;
    wantsMarker_ = false;
    given_.fill({});
    doubt_.fill({});
    NYX_LOG(warning) << "Replies back in step: a marker's reply came after " << dropped_
                     << " late replies were dropped";
    touched_ = true;
    // Two faults at once: were the marker's reply lost, the replies dropped since it was listed
    // would be those of the requests listed after it, and the reply taken for the marker's the
    // next one's. Where that one could have drawn such a reply, nothing can be told.
    std::size_t before = afterMarker_;
    for (const auto& m : waiting_) {
        const auto s = m->GetStatus();
        if (s != Message::SENT && s != Message::RX_PARTIAL) continue;
        if (before-- > 0) continue;
        if (MayDraw(*m, form)) Unsettle(events, now);
        break;
    }
}

void MessageList::DropLate(const DeviceReport& reply, const char* what) {
    // A given-up marker's reply shows that the unit has answered whatever came before it.
    const int form = reply.IsCrcError() ? -1 : FormOf(reply);
    if (form >= 0 && given_[static_cast<std::size_t>(form)] != Clock::time_point{}) {
        const uint64_t order = givenOrder_[static_cast<std::size_t>(form)];
        for (std::size_t f = 0; f < kMarkerForms; ++f)
            if (givenOrder_[f] <= order) given_[f] = {};
        if (unsettled_ && !marker_) wantsMarker_ = true;
    }
    ++dropped_;
    if (markerListed_) ++afterMarker_;
    const auto& h = reply.HeaderRef();
    if (dropped_ <= kLateLogged) {
        NYX_LOG(warning) << "Msg Late Reply function 0x" << std::hex
                         << static_cast<unsigned>(h.HDR & 0x0F) << " address 0x" << h.ADDR << ": "
                         << what << ", dropped before the marker's reply";
    }
    NYX_LOG(trace) << "D->H: " << reply;
}

void MessageList::KeepPartialReply(Message& message) {
    // Only the oldest waiting request parses the stream, so this is the reply that was coming
    // in: its rest, when it comes, completes it rather than start a reply of its own.
    const DeviceReport& r = message.Response();
    if (unclaimedStarted_ || !InProgress(r)) return;
    unclaimed_ = r;
    unclaimedStarted_ = true;
}

bool MessageList::Expire(std::chrono::milliseconds receiveTimeout,
                         std::chrono::milliseconds freeTimeout, DeferredEvents& events) {
    lapse_ = std::max(receiveTimeout, freeTimeout);
    receive_ = receiveTimeout;
    bool ended = false;
    if (!flushed_.ints.empty()) {
        events.ints.insert(events.ints.end(), flushed_.ints.begin(), flushed_.ints.end());
        flushed_.ints.clear();
        ended = true;
    }
    const bool everyone = touched_;
    touched_ = false;
    const auto now = Clock::now();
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
            // It, and every request behind it, fails now; the rest of this pass drops them.
            Unsettle(events, now);
            ended = true;
        }
        Retire(msg);
        it = waiting_.erase(it);
    }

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
