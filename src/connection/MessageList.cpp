#include "connection/MessageList.h"

#include <algorithm>
#include <array>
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

bool Awaits(const Message& m) {
    const auto s = m.GetStatus();
    return s == Message::SENT || s == Message::RX_PARTIAL;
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

constexpr unsigned Bit(std::size_t form) {
    return 1u << form;
}

// When `m` is past `receive`: a whole millisecond more, counted in whole milliseconds. The time
// is read before the message's age, so that a thread held up between the two reads plans too
// early (and looks again), never too late.
std::chrono::steady_clock::time_point DueAfter(const Message& m,
                                               std::chrono::milliseconds receive) {
    const auto now = std::chrono::steady_clock::now();
    const auto age = m.TimeSinceSent();
    return now + (receive - age) + std::chrono::milliseconds(1);
}

// How many dropped replies are logged one by one while out of step; the rest are counted.
constexpr std::size_t kLateLogged = 4;

}  // namespace

// Controller forms first, then the synthesiser's; on each board the magic number first.
const MessageList::MarkerForm MessageList::kMarkerForm[kMarkerForms] = {
    {17, 0, 2}, {17, 5, 8}, {7, 0, 2}, {7, 5, 8}};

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

void MessageList::Unlist(const std::shared_ptr<Message>& message) {
    const auto f = byId_.find(message->GetId());
    if (f == byId_.end()) return;
    all_.erase(f->second);
    byId_.erase(f);
    // Listed moments ago: it is at the back, behind at most the interrupts listed meanwhile.
    for (auto it = waiting_.end(); it != waiting_.begin();) {
        --it;
        if (*it == message) {
            waiting_.erase(it);
            break;
        }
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
    last_.reset();
    lastRepeated_ = false;
    unclaimed_ = DeviceReport();
    unclaimedStarted_ = false;
    outOfStep_ = false;
    marker_.reset();
    owed_.clear();
    dropped_ = 0;
}

void MessageList::Retire(const Message& message) {
    const auto now = Clock::now();
    finished_.push_back({now - SinceFinished(message, now), message.GetId()});
    std::push_heap(finished_.begin(), finished_.end(), std::greater<Finished>());
}

bool MessageList::MayWrite(std::chrono::milliseconds receive, DeferredEvents& events) {
    TimeOutOldest(receive, events, Clock::now());
    return InStep();
}

void MessageList::WriteTimedOut(Message& request, DeferredEvents& events) {
    Unsettle(events);
    // Written last: the requests before it were made owed first, in the order they left.
    unsigned forms = 0;
    for (std::size_t f = 0; f < kMarkerForms; ++f)
        if (MayDraw(request, f)) forms |= Bit(f);
    if (forms != 0) owed_.push_back({forms, false});
}

const Message* MessageList::OldestWaiting() const {
    for (const auto& m : waiting_) {
        if (m->GetStatus() == Message::INTERRUPT || !Awaits(*m)) continue;
        return m.get();
    }
    return nullptr;
}

bool MessageList::OldestPast(std::chrono::milliseconds receive) const {
    const Message* m = OldestWaiting();
    return m && m->TimeSinceSent() > receive;
}

MessageList::Clock::time_point MessageList::NextTimeOut(std::chrono::milliseconds receive) const {
    const Message* m = OldestWaiting();
    if (!m) return Clock::time_point::max();
    return DueAfter(*m, receive);
}

bool MessageList::TimeOutOldest(std::chrono::milliseconds receive, DeferredEvents& events,
                                Clock::time_point) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        Message& m = **it;
        const auto s = m.GetStatus();
        if (s == Message::INTERRUPT) {
            ++it;
            continue;
        }
        if (!Awaits(m)) {
            Retire(m);
            it = waiting_.erase(it);
            continue;
        }
        // The oldest one decides: every one behind it was sent later.
        if (m.TimeSinceSent() <= receive) return false;
        if (*it == marker_) {
            AbandonMarker();
        } else {
            Unsettle(events);
        }
        return true;
    }
    return false;
}

bool MessageList::Feed(std::deque<uint8_t>& bytes, DeferredEvents& events, StrayBytes& stray) {
    const auto now = Clock::now();
    bool finished = false;
    // A reply begun while no request waited is none of the requests listed since: it ends as it
    // began.
    if (unclaimedStarted_ && !bytes.empty()) FeedUnclaimed(bytes, events, stray, now);
    const bool everyone = ownBytes_;
    ownBytes_ = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // A waiting message with no bytes of its own takes nothing from an empty stream.
        if (bytes.empty() && !everyone && !ownBytes_) break;
        const auto m = *it;
        const auto status = m->GetStatus();
        if (IsWaitingStatus(status)) {
            const bool interrupt = status == Message::INTERRUPT;
            // Out of step, no reply is a request's: it is the marker's, or dropped.
            const Fed fed = FeedMessage(m, bytes, events, stray, InStep());
            if (fed == Fed::Unsettled || fed == Fed::UnsettledOwn) {
                if (PlaceReply(it, events, stray, now)) finished = true;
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
    // In step with no request waiting, what comes is no one's and shifts nothing: the caller
    // drops it as stray bytes.
    if (!bytes.empty() && (!InStep() || unclaimedStarted_)) FeedUnclaimed(bytes, events, stray, now);
    return finished;
}

bool MessageList::PlaceReply(List::iterator& at, DeferredEvents& events, StrayBytes& stray,
                             Clock::time_point now) {
    const std::shared_ptr<Message> parser = *at;
    const DeviceReport reply = parser->Response();
    parser->Response() = DeviceReport();
    if (!InStep() || reply.IsCrcError()) {
        // Whose reply a bad CRC is cannot be told, nor whether the one it should have been
        // still comes.
        PlaceUnclaimed(reply, events, stray, now);
        return false;
    }
    const int form = FormOf(reply);
    if (form >= 0 && (OwedForms() & Bit(static_cast<std::size_t>(form))) &&
        !(last_ && !lastRepeated_ && SameFrame(*last_, reply))) {
        // An older marker's reply: the earliest waiting request did not take it, and giving
        // it to a later one would fail the earliest while its reply still comes.
        TakeOwed(static_cast<std::size_t>(form));
        DropLate(reply, "a marker's, late");
        return false;
    }
    // Of a reply a request took, the unit sends the copy at once. The copy repeats the taken
    // reply's bytes (a later request's answer asking the same carries a value of its own); it
    // is told from the answer of a later request asking the same only when the earliest waiting
    // request cannot have drawn it, and only once.
    const bool repeats = last_ && !lastRepeated_ && SameFrame(*last_, reply);
    auto taker = waiting_.end();
    if (!repeats) {
        for (auto it = std::next(at); it != waiting_.end(); ++it) {
            if (Awaits(**it) && ReplyMatches(**it, reply)) {
                taker = it;
                break;
            }
        }
    }
    if (taker == waiting_.end()) {
        PlaceUnclaimed(reply, events, stray, now);
        return false;
    }
    // The requests before it will never be answered: the unit answers in order.
    std::size_t skipped = 0;
    for (auto it = at; it != taker;) {
        if (!Awaits(**it)) {
            ++it;
            continue;
        }
        TimeOut(*it, events);
        ++skipped;
        Retire(**it);
        it = waiting_.erase(it);
    }
    const std::shared_ptr<Message> m = *taker;
    NYX_LOG(warning) << "Msg (" << m->GetId() << "): its reply came while " << skipped
                     << " earlier requests waited; they will not be answered";
    m->Response() = reply;
    if (m->GetStatus() == Message::SENT) m->SetStatus(Message::RX_PARTIAL);
    FinishReply(m, events);
    Retire(*m);
    at = waiting_.erase(taker);
    Answered(m->Response());
    return true;
}

void MessageList::PlaceUnclaimed(const DeviceReport& reply, DeferredEvents& events,
                                 StrayBytes& stray, Clock::time_point now) {
    const int form = reply.IsCrcError() ? -1 : FormOf(reply);
    if (!InStep()) {
        // Only the last marker's reply settles: it comes after every reply owed before it, and
        // behind it nothing is in flight. An earlier marker's, late, leaves the last one on its
        // way, and a request written now could take that one's reply for its own.
        if (form >= 0) {
            const auto by = TakeOwed(static_cast<std::size_t>(form));
            if (by && by->marker && !OwesMarker()) {
                Settle(reply);
                return;
            }
        }
        DropLate(reply, reply.IsCrcError() ? "doubtful" : "late");
        return;
    }
    if (!reply.IsCrcError() && last_ && !lastRepeated_ && SameFrame(*last_, reply)) {
        lastRepeated_ = true;
        stray.DroppedReply(nullptr, reply, events, now);
        return;
    }
    if (form >= 0) {
        // Only a marker's, late: its register never changes, and it shifts nothing.
        TakeOwed(static_cast<std::size_t>(form));
        DropLate(reply, "a marker's, late");
        return;
    }
    stray.DroppedReply(nullptr, reply, events, now);
    Unsettle(events);
}

void MessageList::FeedUnclaimed(std::deque<uint8_t>& bytes, DeferredEvents& events,
                                StrayBytes& stray, Clock::time_point now) {
    while (!bytes.empty()) {
        if (!FeedUnclaimedReply(unclaimed_, bytes, events, stray)) {
            unclaimedStarted_ = InProgress(unclaimed_);
            if (!unclaimedStarted_) unclaimed_ = DeviceReport();
            return;
        }
        const DeviceReport reply(std::move(unclaimed_));
        unclaimed_ = DeviceReport();
        unclaimedStarted_ = false;
        PlaceUnclaimed(reply, events, stray, now);
    }
}

void MessageList::Answered(const DeviceReport& reply) {
    last_ = reply;
    lastRepeated_ = false;
}

int MessageList::FormOf(const DeviceReport& reply) {
    // By function and ADDR alone: a unit may answer a register whole whatever length is asked.
    const auto& h = reply.HeaderRef();
    for (std::size_t f = 0; f < kMarkerForms; ++f) {
        const MarkerForm& m = kMarkerForm[f];
        if ((h.HDR & 0x0F) == (m.fc & 0x0F) && h.ADDR == m.addr) return static_cast<int>(f);
    }
    return -1;
}

bool MessageList::MayDraw(Message& request, std::size_t form) {
    const MarkerForm& m = kMarkerForm[form];
    const auto& frame = request.GetFrameBytes();
    if (frame.size() < 2 || (frame[1] & 0x0F) != (m.fc & 0x0F)) return false;
    return !request.ReplyEchoesAddress() || request.RequestAddress() == m.addr;
}

std::shared_ptr<Message> MessageList::MarkerToSend(Message& next,
                                                   std::chrono::milliseconds receive) {
    if (InStep()) return nullptr;
    if (marker_) {
        if (Awaits(*marker_) && marker_->TimeSinceSent() <= receive) return nullptr;
        AbandonMarker();
    }
    // The board `next` goes to: a board that does not answer would leave the marker unanswered
    // too. A form nothing owed can send settles with the marker's reply; where none is left,
    // the one fewest owed entries can send, so that each reply frees some.
    const auto& frame = next.GetFrameBytes();
    const bool controller = frame.empty() || frame[0] == HostReport(17, 0).HeaderRef().ID;
    const std::size_t board = controller ? 0 : 2;
    std::array<std::size_t, kMarkerForms> senders{};
    for (const Owed& o : owed_)
        for (std::size_t f = 0; f < kMarkerForms; ++f) senders[f] += (o.forms & Bit(f)) != 0;
    std::optional<std::size_t> form;
    for (std::size_t f = board; f < board + 2; ++f)
        if (!form || senders[f] < senders[*form]) form = f;
    const MarkerForm& m = kMarkerForm[*form];
    marker_ = std::make_shared<Message>(ReadRequest(m.fc, m.addr, m.len));
    owed_.push_back({Bit(*form), true});
    marker_->MarkSendTime();
    marker_->SetStatus(Message::SENT);
    Append(marker_);
    return marker_;
}

MessageList::Clock::time_point MessageList::MarkerDue(std::chrono::milliseconds receive) const {
    if (!marker_) return Clock::time_point::max();
    return DueAfter(*marker_, receive);
}

void MessageList::Unsettle(DeferredEvents& events) {
    if (InStep()) {
        NYX_LOG(warning) << "Replies out of step: the requests in flight fail, the replies that "
                            "come are dropped, and requests wait for a marker's reply";
        dropped_ = 0;
        outOfStep_ = true;
    }
    for (const auto& m : waiting_) {
        if (!Awaits(*m)) continue;
        KeepPartialReply(*m);
        if (m == marker_) {
            AbandonMarker();
            continue;
        }
        TimeOut(m, events);
        unsigned forms = 0;
        for (std::size_t f = 0; f < kMarkerForms; ++f)
            if (MayDraw(*m, f)) forms |= Bit(f);
        if (forms != 0) owed_.push_back({forms, false});
    }
    // The passes drop them from the waiting index.
    ownBytes_ = true;
    touched_ = true;
}

void MessageList::AbandonMarker() {
    // Its reply may still come: it stays owed.
    if (Awaits(*marker_)) KeepPartialReply(*marker_);
    NYX_LOG(warning) << "Marker (" << marker_->GetId() << "): no reply in time";
    marker_->SetStatus(Message::TIMEOUT_ON_RXCV);
    Remove(marker_->GetId());
    marker_.reset();
    touched_ = true;
}

void MessageList::Settle(const DeviceReport& reply) {
    if (marker_) {
        // The last marker written, still in flight: this is its reply.
        marker_->MarkReceiveTime();
        marker_->SetStatus(Message::RX_OK);
        Remove(marker_->GetId());
        marker_.reset();
    }
    Answered(reply);
    outOfStep_ = false;
    ++settles_;
    touched_ = true;
    NYX_LOG(warning) << "Replies back in step: a marker's reply came after " << dropped_
                     << " late replies were dropped";
}

bool MessageList::OwesMarker() const {
    return std::any_of(owed_.begin(), owed_.end(), [](const Owed& o) { return o.marker; });
}

unsigned MessageList::OwedForms() const {
    unsigned forms = 0;
    for (const Owed& o : owed_) forms |= o.forms;
    return forms;
}

std::optional<MessageList::Owed> MessageList::TakeOwed(std::size_t form) {
    for (auto it = owed_.begin(); it != owed_.end(); ++it) {
        if (!(it->forms & Bit(form))) continue;
        // The unit answers in order: those before it were lost or answered already.
        const Owed by = *it;
        owed_.erase(owed_.begin(), std::next(it));
        return by;
    }
    return std::nullopt;
}

void MessageList::DropLate(const DeviceReport& reply, const char* what) {
    ++dropped_;
    const auto& h = reply.HeaderRef();
    if (dropped_ <= kLateLogged) {
        NYX_LOG(warning) << "Msg Late Reply function 0x" << std::hex
                         << static_cast<unsigned>(h.HDR & 0x0F) << " address 0x" << h.ADDR << ": "
                         << what << ", dropped";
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
    bool ended = false;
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
        if (Awaits(msg)) {
            if (msg.TimeSinceSent() <= receiveTimeout) {
                // Every message behind this one was sent later, so none is due.
                if (!everyone) break;
                ++it;
                continue;
            }
            // It, and every request behind it, fails now; the rest of this pass drops them.
            if (*it == marker_) {
                AbandonMarker();
            } else {
                Unsettle(events);
            }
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
