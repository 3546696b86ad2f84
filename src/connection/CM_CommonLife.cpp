// The connection's life: opening and closing, the closer a handler's Disconnect hands off to,
// the receiver and parser threads, the time-outs and the message events.
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "connection/CM_CommonState.h"
#include "connection/ConnectionOpenings.h"
#include "connection/InterruptMaskClaims.h"
#include "connection/ParserHold.h"
#include "connection/RetireHook.h"
#include "connection/exchange/ReadingThread.h"
#include "connection/exchange/Request.h"
#include "messages/privateutil.h"
#include "nyx/connection/NyxSystem.h"

namespace Nyx {

using namespace std::chrono_literals;
using namespace ConnectionThreads;
using Clock = std::chrono::steady_clock;

namespace {

// The most received bytes waiting for the parser: a receiver that finds them there waits for
// the parser to take them rather than read on, so a unit that floods the link is held back by
// the link instead of growing the process.
constexpr std::size_t kReceivedBound = 64 * 1024;
// The most the default receiver reads at once.
constexpr std::size_t kReadChunk = 4096;
// How often a closing looks whether the writer has let go of the queue.
constexpr auto kDrainLook = 10ms;
// The shortest look of an idle parser: below it, a write with an earlier deadline wakes it.
constexpr auto kShortestIdleTurn = 5ms;

std::chrono::milliseconds IdleTurn(std::chrono::milliseconds receive) {
    return std::clamp<std::chrono::milliseconds>(receive, kShortestIdleTurn, kWorkerTurn);
}

}  // namespace

bool RefusedOnReadingThread(const IConnectionManager* connection, const char* operation) {
    if (!OnReadingThread(connection)) return false;
    LogNoThrow([operation] {
        NYX_LOG(error) << operation << ": not started, " << kReadingThreadRefusal
                       << " (a handler of its message events), which would wait for itself";
    });
    return true;
}

CM_Common::CM_Common() : p_(std::make_unique<Impl>()) {}

CM_Common::~CM_Common() {
    // The transport's destructor has retired the connection; should it not have, at least no
    // queued end event is raised for a connection that is going.
    StopEventThreads();
    JoinCloser();
    // The transport's destructor has disconnected. Should it not have, at least stop the common
    // threads rather than let a joinable std::thread end the process.
    p_->connected = false;
    p_->transferStopping = true;
    p_->sendCv.notify_all();
    p_->receiveCv.notify_all();
    p_->transferCv.notify_all();
    for (WorkerThread* t : p_->Workers()) t->Finish();
    if (!p_->life->gone) p_->life->End();
    ConnectionOpenings::Forget(this);
}

namespace {
template <class F, class D>
void RunWorker(const char* name, F&& body, D&& died) {
    try {
        body();
        return;
    } catch (const std::exception& e) {
        LogNoThrow([&] { NYX_LOG(error) << name << " thread stopped: " << e.what(); });
    } catch (...) {
        LogNoThrow([&] { NYX_LOG(error) << name << " thread stopped"; });
    }
    died();
}
}  // namespace

bool OnReadingThread(const IConnectionManager* connection) {
    // Marks are set with the connection's own address; another implementation marks nothing.
    const auto* cm = dynamic_cast<const CM_Common*>(connection);
    return cm != nullptr && (IsThreadOf(cm, Role::Parser) || IsThreadOf(cm, Role::Receiver) ||
                             IsThreadOf(cm, Role::Sender));
}

bool CM_Common::OnOwnThread() const {
    return (connectionThreadOf == this && connectionThreadRole != Role::Closer) ||
           memoryThreadOf == this;
}

void CM_Common::JoinCloser() {
    std::thread closer;
    {
        std::lock_guard<std::mutex> lk(p_->closerMutex);
        closer = std::move(p_->closer);
    }
    if (closer.joinable()) closer.join();
}

void CM_Common::FinishClosing() {
    if (!OnOwnThread() && !IsThreadOf(this, Role::Closer)) JoinCloser();
}

void CM_Common::Connect(const std::string& port) {
    // A thread of this connection is running, so the connection is open (or its closing waits
    // for this thread): there is nothing to open, and its own threads cannot be replaced here.
    if (OnOwnThread()) {
        bool closing = false;
        {
            std::lock_guard<std::mutex> lk(p_->closerMutex);
            closing = p_->closing;
        }
        // Open as it is, there is nothing to refuse; a closing under way leaves it closed.
        if (closing) {
            NYX_LOG(error) << "Connect refused on one of the connection's own threads while it "
                              "closes: the closing waits for this thread, so it cannot open again "
                              "here";
        }
        return;
    }
    JoinCloser();
    std::lock_guard<std::mutex> life(p_->lifecycleMutex);
    if (p_->connected) return;
    if (p_->retired) {
        NYX_LOG(error) << "Connect refused: the connection is being destroyed";
        return;
    }
    for (WorkerThread* t : p_->Workers()) t->Finish();
    if (!OpenLink(port)) return;
    {
        std::lock_guard<std::mutex> lk(p_->unitMutex);
        p_->openUnit = OpenedUnit(port);
    }
    {
        std::lock_guard<std::mutex> lk(p_->sendMutex);
        p_->sendQueue.clear();
        p_->writing = false;
    }
    p_->writeStalled = false;
    {
        std::lock_guard<std::mutex> lk(p_->receiveMutex);
        p_->received.clear();
        p_->parserKick = false;
    }
    p_->unparsedPeak = 0;
    {
        std::lock_guard<std::mutex> lk(p_->listMutex);
        p_->messages.Clear();
        p_->parserPassAt = Clock::time_point::max();
    }
    {
        std::lock_guard<std::mutex> lk(p_->interruptMutex);
        p_->interrupts.Clear();
    }
    {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        p_->pending.reset();
        p_->transferState = 0;
        p_->inUse = nullptr;
        p_->ending = false;
        p_->transferStopping = false;
        p_->transferCancelled = false;
        ++p_->generation;
    }
    // Counted before it shows open: a watcher that finds it open again finds the count moved.
    ConnectionOpenings::Opened(this);
    p_->linkDead = false;
    p_->disconnecting = false;
    p_->connected = true;
    const auto died = [this] { LinkDied(); };
    p_->sender.Start([this, died] {
        MarkThread(this, Role::Sender);
        RunWorker(
            "Sender", [this] { SenderWorker(); }, died);
    });
    p_->receiver.Start([this, died] {
        MarkThread(this, Role::Receiver);
        RunWorker(
            "Receiver", [this] { ReceiverWorker(); }, died);
    });
    p_->parser.Start([this, died] {
        MarkThread(this, Role::Parser);
        RunWorker(
            "Parser", [this] { ParserWorker(); }, died);
    });
    if (TransferBlockSize() > 0) {
        p_->memoryWorker.Start([this, died] {
            RunWorker(
                "Memory transfer", [this] { MemoryTransferWorker(); }, died);
        });
    }
    StartLinkThreads();
    // The last close disabled the unit's interrupts; objects that listen for them may have
    // outlived it.
    InterruptMaskClaims::Reapply(this);
}

void CM_Common::PeerClosedLink() {
    LinkDied();
}

void CM_Common::LinkDied() {
    std::vector<triggerEvents<int, int>> events = FailLink();
    RaiseChecked(events);
}

std::vector<triggerEvents<int, int>> CM_Common::FailLink() {
    // Without one of its workers the link can carry nothing more: every message still queued or
    // waiting fails now, as on a lost link, rather than waiting for a thread that is gone.
    std::vector<triggerEvents<int, int>> events;
    {
        std::lock_guard<std::mutex> sl(p_->sendMutex);
        p_->linkDead = true;
        std::lock_guard<std::mutex> ll(p_->listMutex);
        for (auto& m : p_->sendQueue) {
            m->SetStatus(Message::SEND_ERROR);
            m->MarkSendTime();
            events.emplace_back(MessageEvent::SendError, m->GetId());
            p_->messages.Append(std::move(m));
        }
        p_->sendQueue.clear();
    }
    FailWaiting(events);
    return events;
}

void CM_Common::Disconnect() {
    if (OnOwnThread()) {
        // From a message-event handler: this thread is one the closing joins, and its replies
        // are parsed by the parser, perhaps this very thread. The closing runs on a thread of
        // its own and completes once the handler has returned.
        std::lock_guard<std::mutex> lk(p_->closerMutex);
        if (p_->closing || !p_->connected || p_->retired) return;
        // A closer that has finished is joined here; one still running would have found the
        // flag set.
        if (p_->closer.joinable()) p_->closer.join();
        p_->closing = true;
        p_->closer = std::thread([this] {
            MarkThread(this, Role::Closer);
            Close();
            std::lock_guard<std::mutex> done(p_->closerMutex);
            p_->closing = false;
        });
        return;
    }
    if (!IsThreadOf(this, Role::Closer)) JoinCloser();
    Close();
}

void CM_Common::Close() {
    // On one of the connection's threads only when the connection is destroyed from a handler
    // there: that thread is not waited for, and what it would have done is done here or not
    // at all, without raising events on it.
    const bool onSender = p_->OwnWorker(this) == &p_->sender;
    const auto started = Clock::now();
    std::lock_guard<std::mutex> life(p_->lifecycleMutex);
    if (!p_->connected) return;

    // From here no transfer is taken, and a running one stops at its next step.
    {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        p_->transferStopping = true;
    }
    p_->transferCv.notify_all();

    // From here callers' requests are refused, and those held out of step fail as the writer
    // comes to them: a caller polling meanwhile cannot keep the closing waiting.
    p_->disconnecting = true;
    // A zero interrupt mask: the unit stops raising interrupts on a host that is leaving.
    auto closing = std::make_shared<Message>(
        WriteValueRequest<unsigned int>(FunctionCode::InterruptMask, InterruptMaskOp::Keep, 0u));
    closing->MarkSendTime();
    {
        // Behind what is queued already: written in step, failed out of step. On a stalled
        // link it would only wait out the send time-out once more.
        std::lock_guard<std::mutex> lk(p_->sendMutex);
        if (!p_->linkDead && !p_->writeStalled) {
            std::lock_guard<std::mutex> ll(p_->listMutex);
            p_->closingRequest = closing;
            p_->sendQueue.push_back(closing);
        }
    }
    p_->sendCv.notify_all();
    {
        // A sender holding requests out of step looks at them again now.
        std::lock_guard<std::mutex> lk(p_->listMutex);
        p_->holdCv.notify_all();
    }
    p_->listCv.notify_all();

    // What was queued before, and the closing request, are written: at most a write under way
    // and the closing request's, each bounded by the send time-out. On a link slower than that
    // (writes that go through, one by one, just inside it) what is left then is not written.
    const auto send = p_->sendTimeout.load();
    if (onSender) {
        // Destroyed from a handler on the sender, which writes the queue itself; the events of
        // what it writes are not raised on the thread that is destroying the connection.
        std::vector<triggerEvents<int, int>> dropped;
        bool take = false;
        {
            std::lock_guard<std::mutex> lk(p_->sendMutex);
            take = !p_->writing && !p_->sendQueue.empty();
            if (take) p_->TakeWriting();
        }
        if (take) {
            try {
                DrainQueue(dropped);
            } catch (...) {
                // The link fails; what it held fails with the rest below.
                LogNoThrow([] { NYX_LOG(error) << "Write stopped while closing"; });
                dropped = FailLink();
            }
        }
    } else {
        std::unique_lock<std::mutex> lk(p_->sendMutex);
        const auto drainBound = started + 2 * send + kWorkerTurn;
        const auto drained = [this] {
            return (p_->sendQueue.empty() && !p_->writing) || p_->linkDead ||
                   p_->sender.IsLetGo();
        };
        while (!drained() && Clock::now() < drainBound) {
            p_->drainedCv.wait_until(lk, std::min(drainBound, Clock::now() + kDrainLook));
        }
    }
    const auto drainedAt = Clock::now();

    // Replies still owed come before the closing request's, so the wait for them ends one
    // receive time-out after it was written (or, when it was not, after the last write ended),
    // whatever the unit does; the parser's pass, which fails them on its own thread with their
    // events, is given one turn to do so. No reply comes when the parser or receiver is the
    // thread destroying the connection.
    {
        std::unique_lock<std::mutex> lk(p_->listMutex);
        auto outstanding = [this] {
            for (const auto& m : p_->messages.All()) {
                const auto s = m->GetStatus();
                if (s == Message::SENT || s == Message::RX_PARTIAL) return true;
            }
            return false;
        };
        const bool written = closing->GetStatus() != Message::UNSENT;
        const auto from = written ? std::min(Clock::now() - closing->TimeSinceSent(), drainedAt)
                                  : drainedAt;
        const auto bound = from + p_->receiveTimeout.load() + kWorkerTurn;
        const auto step = DisconnectStep();
        const auto deaf = [this] {
            return p_->parser.IsLetGo() || p_->receiver.IsLetGo() ||
                   IsThreadOf(this, Role::Parser) || IsThreadOf(this, Role::Receiver);
        };
        while (outstanding() && !p_->linkDead && !deaf() && Clock::now() < bound) {
            p_->listCv.wait_until(lk, std::min(bound, Clock::now() + step));
        }
    }

    p_->connected = false;
    {
        std::lock_guard<std::mutex> lk(p_->sendMutex);
        p_->sendCv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lk(p_->receiveMutex);
        p_->receiveCv.notify_all();
    }
    {
        std::unique_lock<std::mutex> lk(p_->listMutex);
        p_->listCv.notify_all();
        p_->holdCv.notify_all();
    }
    {
        // Every blocking caller sees the closed connection at its next look, within a turn of
        // its wait; none is left inside once this returns (a write of its own is bounded by the
        // send time-out). A caller running its own handlers is not inside: one of them may be
        // closing the connection.
        const auto bound = Clock::now() + send + 1s;
        ConnectionLife& life = *p_->life;
        std::unique_lock<std::mutex> lk(life.m);
        life.cv.wait_until(lk, bound, [&life] { return life.inside == 0; });
    }
    {
        std::lock_guard<std::mutex> sl(p_->sendMutex);
        std::lock_guard<std::mutex> ll(p_->listMutex);
        p_->closingRequest.reset();
    }
    for (WorkerThread* t : {&p_->sender, &p_->receiver, &p_->parser}) t->Finish();
    InterruptMemoryMove();
    p_->transferCv.notify_all();
    p_->memoryWorker.Finish();
    EndPendingTransfer();
    StopLinkThreads();
    {
        // A write under way (a blocking caller's own) ends within the send time-out; none
        // starts from here until the next Connect.
        std::unique_lock<std::mutex> sl(p_->sendMutex);
        p_->drainedCv.wait(sl, [this] { return !p_->writing; });
        p_->writing = true;
    }
    CloseLink();
}

void CM_Common::Retire() {
    p_->retired = true;
    // Destroyed from a handler on one of its own threads: anything waiting to join that thread
    // (a closing a handler started) stops waiting for it, since it waits here for the closing.
    // (No handler runs on the closer: the closing raises no event.)
    WorkerThread* own = p_->OwnWorker(this);
    if (own != nullptr) {
        own->LetGo();
        JoinCloser();
        Close();
    } else {
        // The transport's own closing, as a caller's would be.
        Disconnect();
    }
    // A closer started by a handler meanwhile finds it closed.
    JoinCloser();
    if (own != nullptr) {
        // What this thread would have ended ends without its events: raised here, they would
        // call handlers back on the thread that is destroying the connection.
        std::vector<triggerEvents<int, int>> dropped;
        {
            std::lock_guard<std::mutex> sl(p_->sendMutex);
            std::lock_guard<std::mutex> ll(p_->listMutex);
            for (auto& m : p_->sendQueue) {
                m->SetStatus(Message::SEND_ERROR);
                p_->messages.Append(std::move(m));
            }
            p_->sendQueue.clear();
        }
        FailWaiting(dropped);
    }
    if (const auto hook = TestHooks::retiring.load()) hook();
    StopEventThreads();
    // Blocking callers on other threads have left, or leave as their handlers return; the
    // thread this runs on, if it is one of the connection's, ends once its handler returns.
    p_->life->End();
}

void CM_Common::StopEventThreads() {
    // Queued end events name this connection as their sender: none is raised once it goes.
    // Stopped from one of its own handlers (an owner destroyed there), the thread ends once
    // that handler returns and touches nothing of the connection afterwards.
    std::unique_ptr<EventRelay> endEvents;
    {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        endEvents = std::move(p_->endEvents);
    }
    if (endEvents) endEvents->Stop();
}

void CM_Common::SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) {
    auto ms = [](int v) { return std::chrono::milliseconds(v < 0 ? 0 : v); };
    p_->sendTimeout = ms(sendMs);
    p_->receiveTimeout = ms(receiveMs);
    p_->freeTimeout = ms(freeMs);
    p_->discoverTimeout = ms(discoverMs);
}

ConnectionTimeouts CM_Common::GetTimeouts() const {
    return {p_->sendTimeout.load(), p_->receiveTimeout.load(), p_->freeTimeout.load(),
            p_->discoverTimeout.load()};
}

std::chrono::milliseconds CM_Common::SendTimeout() const {
    return p_->sendTimeout;
}
std::chrono::milliseconds CM_Common::ReceiveTimeout() const {
    return p_->receiveTimeout;
}
std::chrono::milliseconds CM_Common::FreeTimeout() const {
    return p_->freeTimeout;
}

std::chrono::milliseconds CM_Common::DisconnectStep() const {
    return 250ms;
}

std::size_t CM_Common::ListedMessages() {
    std::lock_guard<std::mutex> lk(p_->listMutex);
    return p_->messages.Size();
}

std::size_t CM_Common::UnparsedBytesPeak() const {
    return p_->unparsedPeak;
}

std::size_t CM_Common::UnparsedBytesBound() {
    return kReceivedBound + kReadChunk + StrayBytes::kHeldBytes;
}

bool CM_Common::IsOpenTo(const std::string& port) const {
    if (!IsOpen()) return false;
    std::lock_guard<std::mutex> lk(p_->unitMutex);
    return SameUnit(port, p_->openUnit);
}

void CM_Common::ProbeUnit(const std::string& port, std::vector<NyxSystem>& found,
                          const std::function<std::optional<std::string>()>& portString) {
    Connect(port);
    if (IsOpen()) {
        const std::optional<std::string> name = portString ? portString() : port;
        if (name && IsOpen()) {
            // The unit is identified under its port string, which the placeholder it was
            // opened by may not be.
            {
                std::lock_guard<std::mutex> lk(p_->unitMutex);
                p_->openUnit = OpenedUnit(*name);
            }
            NyxSystem system(this, *name);
            system.Initialise();
            if (system.GetController().IsValid() || system.GetSynthesiser().IsValid())
                found.push_back(system);
        }
    }
    Disconnect();
}

bool CM_Common::IsOpen() const {
    return p_->connected;
}

namespace {
bool IsTransferEnd(int messageEvent) {
    return messageEvent == MessageEvent::TransferComplete ||
           messageEvent == MessageEvent::TransferError;
}
}  // namespace

void CM_Common::MessageEventSubscribe(int messageEvent, IEventHandler* handler) {
    if (IsTransferEnd(messageEvent) && handler != nullptr) {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        p_->endStamps[handler] = p_->transferSerial;
    }
    p_->events.Subscribe(messageEvent, handler);
}

void CM_Common::MessageEventUnsubscribe(int messageEvent, IEventHandler* handler) {
    p_->events.Unsubscribe(messageEvent, handler);
    if (IsTransferEnd(messageEvent)) {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        p_->endStamps.erase(handler);
    }
}

MessageEventTrigger& CM_Common::Events() {
    return p_->events;
}

void CM_Common::RaiseEvent(int messageEvent, int param) {
    p_->events.Trigger(static_cast<IConnectionManager*>(this), messageEvent, param);
}

void CM_Common::AppendReceived(const uint8_t* bytes, std::size_t count) {
    {
        std::unique_lock<std::mutex> lk(p_->receiveMutex);
        // Bounded so that a closing connection is seen even without a notification.
        while (p_->received.size() >= kReceivedBound && p_->connected && !p_->linkDead) {
            p_->receivedTaken.wait_for(lk, kWorkerTurn, [this] {
                return p_->received.size() < kReceivedBound || !p_->connected || p_->linkDead;
            });
        }
        p_->received.insert(p_->received.end(), bytes, bytes + count);
    }
    p_->receiveCv.notify_one();
}

void CM_Common::NotifyParser() {
    {
        std::lock_guard<std::mutex> lk(p_->receiveMutex);
        p_->parserKick = true;
    }
    p_->receiveCv.notify_one();
}

void CM_Common::FailWaitingMessages() {
    std::vector<triggerEvents<int, int>> events;
    FailWaiting(events);
    RaiseChecked(events);
}

void CM_Common::FailWaiting(std::vector<triggerEvents<int, int>>& events) {
    {
        std::lock_guard<std::mutex> lk(p_->listMutex);
        for (auto& m : p_->messages.All()) {
            const auto s = m->GetStatus();
            if (s == Message::SENT || s == Message::RX_PARTIAL) {
                m->SetStatus(Message::TIMEOUT_ON_RXCV);
                if (!p_->messages.IsMarker(m))
                    events.emplace_back(MessageEvent::ResponseTimeout, m->GetId());
            }
        }
    }
    p_->listCv.notify_all();
    NotifyParser();
}

bool CM_Common::RaiseChecked(std::vector<triggerEvents<int, int>>& events) {
    // Held by value: a handler may destroy the connection, and with it the trigger.
    const std::shared_ptr<ConnectionLife> life = p_->life;
    return RaiseDeferred(p_->events, static_cast<IConnectionManager*>(this), events,
                         [&life] { return !life->gone; });
}

bool CM_Common::RaiseChecked(std::vector<triggerEvents<int, std::vector<unsigned char>>>& events) {
    const std::shared_ptr<ConnectionLife> life = p_->life;
    return RaiseDeferred(p_->events, static_cast<IConnectionManager*>(this), events,
                         [&life] { return !life->gone; });
}

void CM_Common::WithMessageList(
    const std::function<void(std::list<std::shared_ptr<Message>>&)>& f) {
    std::lock_guard<std::mutex> lk(p_->listMutex);
    f(p_->messages.All());
}

void CM_Common::QueueInterruptReport(const std::vector<uint8_t>& bytes) {
    // Reports are cut from the interrupt path's own stream: one message per report, so a report
    // never takes bytes of an ordinary reply and two reports in one read are both raised.
    std::vector<std::vector<uint8_t>> reports;
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lk(p_->interruptMutex);
        reports = p_->interrupts.Push(bytes, dropped);
    }
    if (dropped > 0) NYX_LOG(warning) << "Interrupt: dropped " << dropped << " unframed bytes";
    if (reports.empty()) return;
    {
        std::lock_guard<std::mutex> lk(p_->listMutex);
        for (auto& r : reports) {
            auto m = std::make_shared<Message>(HostReport());
            m->MarkSendTime();
            m->SetStatus(Message::INTERRUPT);
            m->AppendBytes(r);
            p_->messages.Append(std::move(m));
        }
    }
    NotifyParser();
}

void CM_Common::ReceiverWorker() {
    const std::shared_ptr<ConnectionLife> life = p_->life;
    std::vector<uint8_t> buf(kReadChunk);
    while (p_->connected) {
        const int n = ReadLink(buf.data(), buf.size(), kWorkerTurn);
        // A link found failed there raises its events here, and a handler may destroy the
        // connection: then this thread ends at once.
        if (life->gone) return;
        if (n > 0) {
            AppendReceived(buf.data(), static_cast<std::size_t>(n));
        } else if (n < 0) {
            // A failed link reports at once; don't spin on it until Disconnect.
            std::this_thread::sleep_for(10ms);
        }
    }
}

void CM_Common::DumpMessage(const std::shared_ptr<Message>& message) {
    DumpMessageTrace(message);
}

void CM_Common::ParserWorker() {
    std::deque<uint8_t> bytes;
    DeferredEvents events;
    StrayBytes stray;
    // The time-out pass runs at the oldest waiting request's deadline, and at least once a turn
    // for the free time-out.
    auto passAt = Clock::now() + kWorkerTurn;

    while (p_->connected) {
        {
            std::unique_lock<std::mutex> lk(p_->receiveMutex);
            p_->receiveCv.wait_until(lk, passAt, [this] {
                return !p_->received.empty() || p_->parserKick || !p_->connected;
            });
            p_->parserKick = false;
            // What is left from the last turn is bounded (the bytes that wait for a request
            // being written), and so is what the receiver may have put here meanwhile.
            if (bytes.empty()) {
                bytes.swap(p_->received);
            } else {
                bytes.insert(bytes.end(), p_->received.begin(), p_->received.end());
                p_->received.clear();
            }
        }
        p_->receivedTaken.notify_all();
        if (bytes.size() > p_->unparsedPeak) p_->unparsedPeak = bytes.size();

        bool finished;
        {
            std::lock_guard<std::mutex> lk(p_->listMutex);
            const uint64_t settles = p_->messages.Settles();
            finished = p_->messages.Feed(bytes, events, stray);
            // Requests are listed before they are written, so no reply waits for a listing.
            stray.Settle(bytes, false, events);
            if (p_->messages.Settles() != settles) p_->holdCv.notify_all();
        }
        if (finished) p_->listCv.notify_all();
        // A handler may destroy the connection: then this thread ends at once.
        {
            const std::shared_ptr<ConnectionLife> life = p_->life;
            if (!RaiseInOrder(p_->events, static_cast<IConnectionManager*>(this), events,
                              [&life] { return !life->gone; }))
                return;
        }

        if (const auto hold = TestHooks::parserTimeoutHold.load(std::memory_order_relaxed);
            hold.count() > 0) {
            bool due;
            {
                std::lock_guard<std::mutex> lk(p_->listMutex);
                due = p_->messages.OldestPast(p_->receiveTimeout.load());
            }
            if (due) std::this_thread::sleep_for(hold);
        }
        bool timedOut;
        {
            std::lock_guard<std::mutex> lk(p_->listMutex);
            const auto receive = p_->receiveTimeout.load();
            timedOut = p_->messages.Expire(receive, p_->freeTimeout.load(), events);
            const auto due = p_->messages.NextTimeOut(receive);
            // Idle, it looks again within a receive time-out, so that a request written
            // meanwhile is due no earlier than that look, which plans for it: no write has to
            // wake it.
            passAt = std::min(due, Clock::now() + IdleTurn(receive));
            p_->parserPassAt = passAt;
            if (due != Clock::time_point::max()) TestHooks::PassPlanned(due);
        }
        if (timedOut) p_->listCv.notify_all();
        if (!RaiseChecked(events.ints)) return;
    }
}

}  // namespace Nyx
