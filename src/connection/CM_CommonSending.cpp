// Sending: requests queued and written by the sender thread or a blocking caller, listed before
// they are written, joined into one write on a byte-stream link, and held unwritten behind
// markers while the replies are out of step.
#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "connection/CM_CommonState.h"
#include "messages/privateutil.h"
#include "nyx/messages/TriggerEvents.h"

namespace Nyx {

using namespace std::chrono_literals;
using namespace ConnectionThreads;
using Clock = std::chrono::steady_clock;

namespace {

// How long past the receive time-out (at least) a blocking caller waits for the parser to end
// its message before it takes the parser for held up.
constexpr auto kParserGrace = 1000ms;

// A message that has finished, with its reply or without: the statuses the freeing pass frees.
bool IsFinal(Message::Status s) {
    return IsFreeableStatus(s);
}

// Frames joined into one write, at most: enough to spare most writes on a busy link, little
// enough that one write stays short next to the send time-out on a slow one.
constexpr std::size_t kJoinedFrames = 64;
constexpr std::size_t kJoinedBytes = 4096;

// The most a reply to this request can take on the wire: its header and CRC, and the bytes the
// request reads (LEN) or writes (a reply echoes no more than that).
std::size_t ReplyBudget(const std::vector<uint8_t>& frame) {
    constexpr std::size_t kReplyFraming = 11;
    return kReplyFraming + (static_cast<std::size_t>(frame[3]) | (std::size_t{frame[4]} << 8));
}

// Takes the requests at the front of the queue that one joined write can carry; stops before a
// request that cannot be framed, which is refused on its own. A fast unit answers a joined
// write's first requests before the write returns and lists them, and the parser keeps only
// `StrayBytes::kHeldBytes` for requests not yet listed: a batch carries no more requests than
// their replies fit in that, so no reply is dropped for coming early.
void TakeBatch(std::deque<std::shared_ptr<Message>>& queue,
               std::vector<std::shared_ptr<Message>>& batch) {
    std::size_t bytes = 0;
    std::size_t replies = 0;
    while (!queue.empty() && batch.size() < kJoinedFrames) {
        const auto& frame = queue.front()->GetFrameBytes();
        const std::size_t n = frame.size();
        if (n == 0) break;
        const std::size_t reply = ReplyBudget(frame);
        if (!batch.empty() &&
            (bytes + n > kJoinedBytes || replies + reply > StrayBytes::kHeldBytes))
            break;
        bytes += n;
        replies += reply;
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
    }
}

}  // namespace

int CM_Common::SendMsg(const HostReport& request) {
    if (!p_->connected || p_->disconnecting) return -1;
    auto m = std::make_shared<Message>(request);
    // Until it is written, its send time is when it was queued: out of step it waits at most
    // its receive time-out from then.
    m->MarkSendTime();
    const int id = m->GetId();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(p_->sendMutex);
        if (p_->linkDead || p_->disconnecting) return -1;
        p_->sendQueue.push_back(std::move(m));
        // Whoever holds the write token looks at the queue again before giving it back.
        wake = p_->senderSleeping && !p_->writing;
    }
    if (wake) p_->sendCv.notify_one();
    return id;
}

DeviceReport CM_Common::SendMsgBlocking(const HostReport& request) {
    if (!p_->connected || p_->disconnecting) return DeviceReport();
    // A handler of a message event must not wait on the thread that runs it: the reply would be
    // read, and the wait timed out, by the thread that waits.
    if (IsThreadOf(this, Role::Parser)) {
        NYX_LOG(error) << "SendMsgBlocking refused on the connection's parser thread: the parser "
                          "cannot read its reply while it waits";
        return DeviceReport();
    }
    if (IsThreadOf(this, Role::Sender)) {
        NYX_LOG(error) << "SendMsgBlocking refused on the connection's sender thread: the sender "
                          "cannot write its request while it waits";
        return DeviceReport();
    }
    // Held across the handlers this call raises, any of which may destroy the connection; the
    // destruction waits for the callers inside, which a caller running its own handlers is not.
    const std::shared_ptr<ConnectionLife> life = p_->life;
    if (!life->Enter()) return DeviceReport();
    struct Inside {
        ConnectionLife& life;
        bool in = true;
        ~Inside() {
            if (in) life.Leave();
        }
    } inside{*life};
    // Raises the events with the caller outside; false when the connection went meanwhile.
    const auto raise = [&](std::vector<triggerEvents<int, int>>& events) {
        inside.in = false;
        life->Leave();
        if (!RaiseChecked(events) || !life->Enter()) return false;
        inside.in = true;
        return true;
    };
    const uint64_t generation = p_->generation;
    const auto called = Clock::now();
    auto m = std::make_shared<Message>(request);
    m->MarkSendTime();
    bool direct = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(p_->sendMutex);
        if (p_->linkDead || !p_->connected || p_->disconnecting || p_->generation != generation)
            return DeviceReport();
        if (p_->sendQueue.empty() && !p_->writing) {
            // Nothing is queued ahead and nothing is being written, so the caller writes its
            // own frame in the order the sender would have, sparing a wake-up of the sender on
            // the way to a reply it waits for anyway.
            p_->TakeWriting();
            direct = true;
        } else {
            p_->sendQueue.push_back(m);
            wake = p_->senderSleeping && !p_->writing;
        }
    }
    if (direct) {
        bool wrote = false;
        bool failed = false;
        std::vector<triggerEvents<int, int>> events;
        try {
            wrote = WriteAndList(m, failed, events);
        } catch (const std::exception& e) {
            // As the sender would on a write that throws: the link can carry nothing more.
            LogNoThrow([&] { NYX_LOG(error) << "Write stopped: " << e.what(); });
            ReleaseWriting(nullptr);
            events = FailLink();
            raise(events);
            return DeviceReport();
        } catch (...) {
            LogNoThrow([] { NYX_LOG(error) << "Write stopped"; });
            ReleaseWriting(nullptr);
            events = FailLink();
            raise(events);
            return DeviceReport();
        }
        // Out of step it waits for the sender, behind a marker, ahead of what came meanwhile.
        wake = ReleaseWriting(wrote ? nullptr : m);
        if (wake) p_->sendCv.notify_one();
        if (failed) p_->listCv.notify_all();
        if (!events.empty() && !raise(events)) return DeviceReport();
    } else if (wake) {
        p_->sendCv.notify_one();
    }

    // The message is held here, so the freeing pass cannot take the reply away. Its status and
    // reply change only under the message-list lock.
    std::unique_lock<std::mutex> lk(p_->listMutex);
    // The parser times a sent message out after the receive time-out. Should it not have done so
    // well after that, it is held up, perhaps by a handler waiting for this very caller (one
    // destroying the operation whose thread this is): the wait ends on its own rather than
    // never.
    const auto receive = p_->receiveTimeout.load();
    const auto heldUp = receive + std::max(receive, kParserGrace);
    bool parserHeldUp = false;
    auto finished = [&] {
        if (m->Response().Done() || IsFinal(m->GetStatus()) || !p_->connected || p_->linkDead ||
            p_->generation != generation)
            return true;
        // Held unwritten, it fails after its receive time-out (at once when the connection
        // closes meanwhile); written, the parser ends it.
        const auto st = m->GetStatus();
        parserHeldUp = ((st == Message::SENT || st == Message::RX_PARTIAL) &&
                        m->TimeSinceSent() > heldUp) ||
                       Clock::now() - called > heldUp + receive + p_->sendTimeout.load();
        return parserHeldUp;
    };
    while (!finished()) p_->listCv.wait_for(lk, 1ms);
    if (!m->Response().Done() && !IsFinal(m->GetStatus())) {
        DeviceReport partial = m->Response();
        lk.unlock();
        if (parserHeldUp) {
            NYX_LOG(warning) << "SendMsgBlocking gave up: the reply parser has not dealt with the "
                                "message well after the receive time-out";
        }
        return partial;
    }
    // The id was never given out, so the caller is the reply's one taker: the reply moves to
    // it and the message leaves the list now rather than after the free time-out, so that a
    // long run of blocking exchanges (a block-wise download) holds only the one in flight.
    DeviceReport reply(std::move(m->Response()));
    p_->messages.Remove(m->GetId());
    return reply;
}

DeviceReport CM_Common::GetResponse(int messageId) {
    std::lock_guard<std::mutex> lk(p_->listMutex);
    const auto m = p_->messages.Find(messageId);
    return m ? m->Response() : DeviceReport();
}

void CM_Common::SenderWorker() {
    std::vector<triggerEvents<int, int>> deferred;
    while (p_->connected) {
        {
            std::unique_lock<std::mutex> sl(p_->sendMutex);
            p_->senderSleeping = true;
            p_->sendCv.wait_for(sl, kWorkerTurn, [this] {
                return (!p_->sendQueue.empty() && !p_->writing) || !p_->connected;
            });
            p_->senderSleeping = false;
            if (!p_->connected) return;
            if (p_->sendQueue.empty() || p_->writing) continue;
            p_->TakeWriting();
        }
        const Drained d = DrainQueue(deferred);
        // A handler may destroy the connection: then this thread ends here.
        if (d.listed && !AfterWrites(d.failed, deferred)) return;
        if (!d.holdUntil) continue;
        // Out of step: the queued requests wait unwritten until a marker's reply, the marker's
        // time-out or the first one's own time-out, whichever comes first.
        std::unique_lock<std::mutex> ll(p_->listMutex);
        p_->holdCv.wait_until(ll, std::min(*d.holdUntil, Clock::now() + kWorkerTurn), [&] {
            return p_->messages.Settles() != d.settles || !p_->connected || p_->linkDead ||
                   p_->disconnecting;
        });
    }
}

CM_Common::Drained CM_Common::DrainQueue(std::vector<triggerEvents<int, int>>& deferred) {
    Drained d;
    const bool join = JoinsWrites();
    auto& batch = p_->batch;
    std::size_t next = 0;
    // With the send lock held: puts what was taken and not written back in front of the
    // queue, in order, ahead of what callers queued meanwhile.
    const auto giveBack = [&] {
        for (std::size_t i = batch.size(); i > next; --i)
            p_->sendQueue.push_front(std::move(batch[i - 1]));
        batch.clear();
        next = 0;
    };
    try {
        for (;;) {
            batch.clear();
            next = 0;
            {
                std::lock_guard<std::mutex> sl(p_->sendMutex);
                if (p_->sendQueue.empty()) {
                    p_->GiveWriting();
                    if (p_->disconnecting) p_->drainedCv.notify_all();
                    return d;
                }
                if (join) TakeBatch(p_->sendQueue, batch);
                if (batch.empty()) {
                    batch.push_back(std::move(p_->sendQueue.front()));
                    p_->sendQueue.pop_front();
                }
            }
            if (batch.size() > 1) next = WriteJoinedAndList(batch, d.failed, deferred);
            // One at a time: a frame alone, or those behind a frame a joined write failed on,
            // each with a write of its own as it would have had unjoined.
            bool held = false;
            for (; next < batch.size() && !held; ++next) {
                held = !WriteAndList(batch[next], d.failed, deferred);
                if (held) break;
            }
            d.listed = true;
            if (held) {
                {
                    std::lock_guard<std::mutex> sl(p_->sendMutex);
                    giveBack();
                }
                d.holdUntil = HoldQueued(d.failed, deferred, d.settles);
                ReleaseWriting(nullptr);
                return d;
            }
        }
    } catch (...) {
        // A write that throws ends the writer: the requests it had taken but not listed go
        // back to the front of the queue, where the dying link fails them with the rest
        // rather than leave their callers without an outcome.
        {
            std::lock_guard<std::mutex> sl(p_->sendMutex);
            giveBack();
            p_->GiveWriting();
        }
        p_->drainedCv.notify_all();
        throw;
    }
}

bool CM_Common::ReleaseWriting(const std::shared_ptr<Message>& held) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> sl(p_->sendMutex);
        if (held) p_->sendQueue.push_front(held);
        p_->GiveWriting();
        wake = !p_->sendQueue.empty() && p_->senderSleeping;
    }
    p_->drainedCv.notify_all();
    return wake;
}

void CM_Common::NoteWrite(WriteResult result) {
    if (result == WriteResult::Written) p_->writeStalled = false;
    if (result == WriteResult::TimedOut) p_->writeStalled = true;
}

Clock::time_point CM_Common::HoldQueued(bool& failed, std::vector<triggerEvents<int, int>>& events,
                                        uint64_t& settles) {
    const auto receive = p_->receiveTimeout.load();
    const auto now = Clock::now();
    std::shared_ptr<Message> marker;
    Clock::time_point until = now;
    bool kick = false;
    {
        std::lock_guard<std::mutex> sl(p_->sendMutex);
        std::lock_guard<std::mutex> ll(p_->listMutex);
        DeferredEvents found;
        if (p_->messages.MayWrite(receive, found)) {
            // Back in step meanwhile: no wait.
            events.insert(events.end(), found.ints.begin(), found.ints.end());
            return now;
        }
        auto& queue = p_->sendQueue;
        // Queued since its send time was marked: one that waited its whole receive time-out
        // fails as if it had been written and not answered.
        while (!queue.empty() && queue.front()->TimeSinceSent() > receive) {
            const std::shared_ptr<Message> m = std::move(queue.front());
            queue.pop_front();
            m->SetStatus(Message::TIMEOUT_ON_RXCV);
            NYX_LOG(warning) << "Msg RX Timeout (" << m->GetId()
                             << "): not written, the replies were out of step";
            found.ints.emplace_back(MessageEvent::ResponseTimeout, m->GetId());
            p_->messages.Append(m);
        }
        if (!found.ints.empty()) failed = true;
        events.insert(events.end(), found.ints.begin(), found.ints.end());
        if (queue.empty()) return now;
        Message& next = *queue.front();
        marker = p_->messages.MarkerToSend(next, receive);
        // Past its time-out a whole millisecond after `receive`, as the list counts it.
        until = std::min(p_->messages.MarkerDue(receive),
                         now + (receive - next.TimeSinceSent()) + 1ms);
        settles = p_->messages.Settles();
        kick = marker && p_->ParserPassLate();
    }
    if (kick) NotifyParser();
    // Listed already; whatever the write comes to, it is given up at its time-out, so a link
    // that fails at once still gets no more than one marker per receive time-out. Written with
    // the token held, so in its place in the order.
    if (marker) NoteWrite(WriteLink(marker->GetId(), marker->GetFrameBytes(), p_->sendTimeout.load()));
    return until;
}

namespace {
// A request whose write timed out may still reach the unit and be answered: the replies go out
// of step. Under the message-list lock.
void WriteTimedOut(MessageList& list, Message& m, std::vector<triggerEvents<int, int>>& events) {
    DeferredEvents found;
    list.WriteTimedOut(m, found);
    events.insert(events.end(), found.ints.begin(), found.ints.end());
}
}  // namespace

bool CM_Common::WriteAndList(const std::shared_ptr<Message>& m, bool& failed,
                             std::vector<triggerEvents<int, int>>& events) {
    const auto& frame = m->GetFrameBytes();
    bool kick = false;
    {
        std::lock_guard<std::mutex> ll(p_->listMutex);
        const bool inStep = p_->MayWrite(failed, events);
        if (!inStep && !p_->disconnecting) return false;
        m->MarkSendTime();
        const bool closing = m == p_->closingRequest;
        if ((!inStep && !closing) || (closing && p_->writeStalled)) {
            // Held out of step while the connection closes: it fails as on a closed link
            // rather than wait for a marker's reply. The closing request itself is written
            // even out of step, but not on a stalled link, where it could only wait out the
            // send time-out once more.
            m->SetStatus(Message::SEND_ERROR);
            events.emplace_back(MessageEvent::SendError, m->GetId());
            failed = true;
            p_->messages.Append(m);
            return true;
        }
        if (frame.empty()) {
            // An empty frame is a request the unit would misread; it is refused, not sent.
            const int event = SendFailure(*m, WriteResult::Failed);
            if (event >= 0) events.emplace_back(event, m->GetId());
            failed = true;
            p_->messages.Append(m);
            return true;
        }
        if (m->GetStatus() == Message::UNSENT) m->SetStatus(Message::SENT);
        // Listed before it is written, so that its reply never comes before it.
        p_->messages.Append(m);
        kick = p_->ParserPassLate();
    }
    if (kick) NotifyParser();
    const WriteResult r = WriteLink(m->GetId(), frame, p_->sendTimeout.load());
    NoteWrite(r);
    if (r == WriteResult::Written) return true;
    std::lock_guard<std::mutex> ll(p_->listMutex);
    const int event = SendFailure(*m, r);
    if (event >= 0) events.emplace_back(event, m->GetId());
    failed = true;
    if (r == WriteResult::TimedOut) WriteTimedOut(p_->messages, *m, events);
    return true;
}


std::size_t CM_Common::WriteJoinedAndList(const std::vector<std::shared_ptr<Message>>& batch,
                                          bool& failed,
                                          std::vector<triggerEvents<int, int>>& events) {
    bool kick = false;
    {
        std::lock_guard<std::mutex> ll(p_->listMutex);
        if (!p_->MayWrite(failed, events)) return 0;
        for (const auto& m : batch) {
            m->MarkSendTime();
            if (m->GetStatus() == Message::UNSENT) m->SetStatus(Message::SENT);
            p_->messages.Append(m);
        }
        kick = p_->ParserPassLate();
    }
    if (kick) NotifyParser();
    auto& joined = p_->joined;
    joined.clear();
    for (const auto& m : batch) {
        const auto& frame = m->GetFrameBytes();
        joined.insert(joined.end(), frame.begin(), frame.end());
    }
    std::size_t written = 0;
    const WriteResult r = WriteLinkJoined(joined, p_->sendTimeout.load(), written);
    NoteWrite(r);
    if (r == WriteResult::Written) return batch.size();
    std::size_t listed = 0;
    std::size_t end = 0;
    std::shared_ptr<Message> cut;
    std::lock_guard<std::mutex> ll(p_->listMutex);
    for (const auto& m : batch) {
        const std::size_t start = end;
        end += m->GetFrameBytes().size();
        if (end <= written) {
            ++listed;
        } else if (start <= written) {
            // The frame the write stopped in (or before): it fails as its own write would.
            const int event = SendFailure(*m, r);
            if (event >= 0) events.emplace_back(event, m->GetId());
            failed = true;
            ++listed;
            // Part of it left: the unit may complete and answer it.
            if (r == WriteResult::TimedOut && start < written) cut = m;
        } else {
            // Never left: it is written again on its own.
            p_->messages.Unlist(m);
            m->SetStatus(Message::UNSENT);
        }
    }
    // Once the frames that never left are unlisted: they wait unwritten, not fail.
    if (cut) WriteTimedOut(p_->messages, *cut, events);
    return listed;
}

int CM_Common::SendFailure(Message& m, WriteResult r) {
    m.SetStatus(r == WriteResult::TimedOut ? Message::TIMEOUT_ON_SEND : Message::SEND_ERROR);
    if (r == WriteResult::TimedOut) return MessageEvent::SendTimeout;
    return r == WriteResult::Failed ? MessageEvent::SendError : -1;
}

CM_Common::WriteResult CM_Common::WriteLinkJoined(const std::vector<uint8_t>&,
                                                  std::chrono::milliseconds, std::size_t& written) {
    written = 0;
    return WriteResult::Failed;
}

bool CM_Common::AfterWrites(bool failed, std::vector<triggerEvents<int, int>>& events) {
    // Blocking callers wait for final statuses only.
    if (failed) p_->listCv.notify_all();
    // Raised with no lock held, so a handler may queue a request.
    return RaiseChecked(events);
}

}  // namespace Nyx
